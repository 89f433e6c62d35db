#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gate/record_saver.h"
#include "support/processes.h"

namespace tillgrove::gate
{
namespace
{

using namespace std::chrono_literals;

// A record whose save fails a number of times and then succeeds.
struct FlakyRecord
{
    std::atomic<int> failures_left;
    std::atomic<int> tries{0};

    bool save()
    {
        ++tries;
        return failures_left.fetch_sub(1) > 0;
    }
};

TEST(RecordSaver, AFailedSaveIsTriedAgainUntilItSucceedsAndThenNoMore)
{
    FlakyRecord record{2};
    FlakyRecord other{0};
    RecordSaver saver({[&] { return record.save(); },
                       [&]
                       {
                           return other.save();
                       }});
    saver.retry_later();
    ASSERT_TRUE(test::wait_until([&] { return record.tries.load() == 3; }, 60s)) << record.tries.load();
    EXPECT_EQ(other.tries.load(), 3) << "every record is tried on each pass";
    // Past the longest wait the back-off would have reached by now: nothing is unsaved, nothing runs.
    std::this_thread::sleep_for(RetryFirst * 5);
    EXPECT_EQ(record.tries.load(), 3);
}

TEST(RecordSaver, WithNothingUnsavedOnlyAWakeRunsTheJobs)
{
    FlakyRecord record{0};
    RecordSaver saver({[&]
                       {
                           return record.save();
                       }});
    // The thread is idle: no timer of its own brings it round.
    std::this_thread::sleep_for(RetryFirst * 3);
    EXPECT_EQ(record.tries.load(), 0);
    saver.wake();
    ASSERT_TRUE(test::wait_until([&] { return record.tries.load() == 1; }, 60s));
    std::this_thread::sleep_for(RetryFirst * 3);
    EXPECT_EQ(record.tries.load(), 1);
}

TEST(RecordSaver, ARetryAskedForDuringAPassThatFoundNothingUnsavedStillRuns)
{
    // The change is made and its save fails while the pass runs, after the pass looked at the record:
    // the pass finds nothing unsaved, and the retry the failure asked for must still come.
    std::atomic<int> tries{0};
    RecordSaver* saver_in_pass = nullptr;
    RecordSaver saver({[&]
                       {
                           if (++tries == 1)
                           {
                               saver_in_pass->retry_later();
                           }
                           return false;
                       }});
    saver_in_pass = &saver;
    saver.wake();
    EXPECT_TRUE(test::wait_until([&] { return tries.load() >= 2; }, 30s)) << "the jobs ran " << tries.load();
}

TEST(RetrySchedule, EachFailedPassWaitsTwiceAsLongUpToTheBound)
{
    using namespace std::chrono;
    RetrySchedule schedule;
    auto now = steady_clock::time_point{} + hours(1);
    EXPECT_FALSE(schedule.due());
    schedule.asked(now);
    std::array<milliseconds, 7> const waits{500ms, 1s, 2s, 4s, 5s, 5s, 5s};
    for (std::size_t pass = 0; pass < waits.size(); ++pass)
    {
        ASSERT_TRUE(schedule.due()) << "pass " << pass;
        EXPECT_EQ(*schedule.due() - now, waits[pass]) << "pass " << pass;
        now = *schedule.due();
        schedule.pass_started();
        schedule.pass_ended(true, now);
    }
    EXPECT_LE(RetryLast, 5s) << "a save lands within a few seconds of the disk having room";

    // A retry asked for while one waits keeps its time; a pass that saves everything ends the retries,
    // and the next failure starts again from the first wait.
    auto const waiting = *schedule.due();
    schedule.asked(now + 1s);
    EXPECT_EQ(schedule.due(), waiting);
    schedule.pass_started();
    schedule.pass_ended(false, now);
    EXPECT_FALSE(schedule.due());
    schedule.asked(now);
    EXPECT_EQ(schedule.due(), now + RetryFirst);
}

} // namespace
} // namespace tillgrove::gate
