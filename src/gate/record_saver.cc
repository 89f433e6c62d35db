/*
 * Runs the saver's jobs on one background thread whenever wake asks for a pass or RetrySchedule
 * says a retry is due, and otherwise sleeps on the condition variable. The public calls only set
 * flags under wake_lock_ and notify; the jobs themselves run with the lock released.
 */
#include "gate/record_saver.h"

#include <algorithm>

namespace tillgrove::gate
{

void RetrySchedule::asked(TimePoint now)
{
    asked_during_pass_ = true;
    if (retry_at_)
    {
        return;
    }
    delay_ = RetryFirst;
    retry_at_ = now + delay_;
}

void RetrySchedule::pass_started()
{
    asked_during_pass_ = false;
}

void RetrySchedule::pass_ended(bool unsaved, TimePoint now)
{
    if (unsaved)
    {
        // Another failure: the wait grows, up to its bound.
        delay_ = retry_at_ ? std::min(delay_ * 2, RetryLast) : RetryFirst;
        retry_at_ = now + delay_;
        return;
    }
    if (asked_during_pass_)
    {
        // Set by asked(): the failure it reports is retried on its own time.
        return;
    }
    retry_at_.reset();
}

RecordSaver::RecordSaver(std::vector<Job> jobs)
    : jobs_(std::move(jobs))
    , thread_([this] { run(); })
{
}

RecordSaver::~RecordSaver()
{
    {
        std::lock_guard lock(wake_lock_);
        stopping_ = true;
    }
    woken_.notify_one();
    thread_.join();
}

void RecordSaver::wake()
{
    {
        std::lock_guard lock(wake_lock_);
        wanted_ = true;
    }
    woken_.notify_one();
}

void RecordSaver::retry_later()
{
    {
        std::lock_guard lock(wake_lock_);
        schedule_.asked(std::chrono::steady_clock::now());
    }
    woken_.notify_one();
}

bool RecordSaver::run_jobs()
{
    bool unsaved = false;
    for (auto const& job : jobs_)
    {
        // job() is called first so that every job runs even after an earlier one reported
        // something unsaved; with the operands reversed, the || would skip the remaining jobs.
        unsaved = job() || unsaved;
    }
    return unsaved;
}

void RecordSaver::run()
{
    std::unique_lock lock(wake_lock_);
    // stopping_ is checked only between passes, so the destructor waits for a running pass to
    // finish before join returns.
    while (!stopping_)
    {
        auto const retry_at = schedule_.due();
        bool const due = wanted_ || (retry_at && std::chrono::steady_clock::now() >= *retry_at);
        if (!due)
        {
            if (retry_at)
            {
                woken_.wait_until(lock, *retry_at);
            }
            else
            {
                woken_.wait(lock);
            }
            continue;
        }
        // wanted_ is cleared before the pass, so a wake that arrives while the jobs run causes one
        // more pass afterwards.
        wanted_ = false;
        schedule_.pass_started();
        lock.unlock();
        bool const unsaved = run_jobs();
        lock.lock();
        schedule_.pass_ended(unsaved, std::chrono::steady_clock::now());
    }
}

} // namespace tillgrove::gate
