#pragma once

// Writes the gate's records (phones.json, gate.json) on a thread of its own, never on the gate's I/O
// threads: a last_seen due for writing when woken, and a change whose save failed again and again
// until a save succeeds, so that memory and file never disagree for longer than the record can't be
// written. The retries come on a back-off (RetryFirst, doubling up to RetryLast); with nothing left
// unsaved the thread sleeps until it is woken.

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
inline constexpr std::chrono::milliseconds RetryLast{30'000};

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
    // Runs the jobs after the back-off: call after a save failed and its change stayed in memory. A
    // retry already waiting keeps its time. Cheap; any thread.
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
    // When the next retry is due, while something is unsaved.
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::chrono::milliseconds delay_ = RetryFirst;
    std::thread thread_;
};

} // namespace tillgrove::gate
