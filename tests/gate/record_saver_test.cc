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

} // namespace
} // namespace tillgrove::gate
