#pragma once

// Writes the gate's records (phones.json, gate.json) on a thread of its own, never on the gate's I/O
// threads: a last_seen due for writing when woken, and a change whose save failed again and again
// until a save succeeds, so that memory and file never disagree for longer than the record can't be
// written. The retries come on a back-off (RetryFirst, doubling up to RetryLast), so a save lands within
// RetryLast of the disk having room; with nothing left unsaved the thread sleeps until it is woken.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tillgrove::gate
{

inline constexpr std::chrono::milliseconds RetryFirst{500};
inline constexpr std::chrono::milliseconds RetryLast{5'000};

// When the saver's next retry is due. Not thread-safe: RecordSaver calls it under its lock.
//
// A retry is asked for (asked) after a save failed outside the saver, at any time, also while a pass
// runs; a pass reports whether it left something unsaved (pass_ended). A pass that left something
// unsaved makes the next retry wait twice as long as the last one, up to RetryLast (the first waits
// RetryFirst). A pass that left nothing unsaved ends the retries, unless a retry was asked for while
// it ran: that failure may have come after the pass had looked at its record, so it still waits.
class RetrySchedule
{
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A save failed and its change stayed in memory. A retry already waiting keeps its time.
    void asked(TimePoint now);
    // A pass begins: retries asked for from now on are kept whatever the pass finds.
    void pass_started();
    void pass_ended(bool unsaved, TimePoint now);

    // When the next retry is due; none while nothing is unsaved.
    [[nodiscard]] std::optional<TimePoint> due() const { return retry_at_; }
    // The wait before the retry now due (or the last one).
    [[nodiscard]] std::chrono::milliseconds delay() const { return delay_; }

  private:
    std::optional<TimePoint> retry_at_;
    std::chrono::milliseconds delay_ = RetryFirst;
    bool asked_during_pass_ = false;
};

class RecordSaver
{
  public:
    // A job saves what is due of its record, taking the record's locks itself, and answers whether
    // something is still unsaved (its save failed).
    using Job = std::function<bool()>;

    // The jobs run in this order on every pass, and must stay callable for the saver's whole life.
    explicit RecordSaver(std::vector<Job> jobs);
    ~RecordSaver();
    RecordSaver(RecordSaver const&) = delete;
    RecordSaver& operator=(RecordSaver const&) = delete;

    // Runs the jobs soon; for something due now (a last_seen). Cheap; any thread.
    void wake();
    // Runs the jobs after the back-off: call after a save failed and its change stayed in memory, also
    // from a job or while a pass runs. A retry already waiting keeps its time. Cheap; any thread.
    void retry_later();

  private:
    void run();
    // Runs every job; true when one left something unsaved.
    bool run_jobs();

    std::vector<Job> const jobs_;
    std::mutex wake_lock_;
    std::condition_variable woken_;
    bool wanted_ = false;
    bool stopping_ = false;
    RetrySchedule schedule_;
    std::thread thread_;
};

} // namespace tillgrove::gate
