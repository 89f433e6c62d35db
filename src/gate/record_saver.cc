#include "gate/record_saver.h"

#include <algorithm>

namespace tillgrove::gate
{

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
        if (retry_at_)
        {
            return;
        }
        delay_ = RetryFirst;
        retry_at_ = std::chrono::steady_clock::now() + delay_;
    }
    woken_.notify_one();
}

bool RecordSaver::run_jobs()
{
    bool unsaved = false;
    for (auto const& job : jobs_)
    {
        unsaved = job() || unsaved;
    }
    return unsaved;
}

void RecordSaver::run()
{
    std::unique_lock lock(wake_lock_);
    while (!stopping_)
    {
        bool const due = wanted_ || (retry_at_ && std::chrono::steady_clock::now() >= *retry_at_);
        if (!due)
        {
            if (retry_at_)
            {
                woken_.wait_until(lock, *retry_at_);
            }
            else
            {
                woken_.wait(lock);
            }
            continue;
        }
        wanted_ = false;
        lock.unlock();
        bool const unsaved = run_jobs();
        lock.lock();
        if (!unsaved)
        {
            retry_at_.reset();
            continue;
        }
        // Another failure: the wait grows, up to its bound.
        delay_ = retry_at_ ? std::min(delay_ * 2, RetryLast) : RetryFirst;
        retry_at_ = std::chrono::steady_clock::now() + delay_;
    }
}

} // namespace tillgrove::gate
