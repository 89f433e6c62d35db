#include "gate/keep_awake.h"

#include <cstdio>
#include <thread>

namespace tillgrove::gate
{

void StopFlag::set()
{
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool StopFlag::is_set() const
{
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopFlag::wait_for(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return set_; });
}

void SilenceNote::after(bool silent, bool held)
{
    std::lock_guard lock(mutex_);
    if (silent && !said_silent_)
    {
        std::fputs("Keep-awake: the system's power manager didn't answer; it is asked again at the next renewal.\n",
                   stderr);
        std::fflush(stderr);
        said_silent_ = true;
    }
    else if (held && said_silent_)
    {
        std::fputs("Keep-awake: the system's power manager answers again; this computer is kept awake.\n", stderr);
        std::fflush(stderr);
        said_silent_ = false;
    }
}

KeepAwake::KeepAwake(std::shared_ptr<platform::PowerApi> power, KeepAwakeTiming timing)
    : power_(std::move(power))
    , timing_(timing)
{
}

KeepAwake::~KeepAwake()
{
    if (stop_flag_)
    {
        stop_flag_->set();
    }
}

void set_keep_awake(KeepAwake& holder, bool on)
{
    if (on)
    {
        if (holder.stop_flag_)
        {
            return;
        }
        auto flag = std::make_shared<StopFlag>();
        // Nobody joins the thread: it ends by itself once its flag is set, and it holds
        // its own shares of the flag and the power facility.
        std::thread(keep_awake_loop, flag, holder.power_, holder.timing_, holder.silence_).detach();
        holder.stop_flag_ = std::move(flag);
        return;
    }
    if (holder.stop_flag_)
    {
        holder.stop_flag_->set();
        holder.stop_flag_.reset();
    }
}

void keep_awake_loop(std::shared_ptr<StopFlag> const& stop_flag,
                     std::shared_ptr<platform::PowerApi> const& power,
                     KeepAwakeTiming timing,
                     std::shared_ptr<SilenceNote> const& silence)
{
    // This thread's own request: renewing keeps it, and dropping it withdraws only this thread's.
    std::unique_ptr<platform::SleepBlock> block;
    while (!stop_flag->is_set())
    {
        if (power->on_ac_power())
        {
            if (!block)
            {
                // None when the system can't be asked (no system bus) or didn't answer in time: asked
                // again at the next renewal.
                auto asked = power->block_sleep();
                block = std::move(asked.block);
                silence->after(asked.silent, block != nullptr);
            }
        }
        else
        {
            block.reset();
        }
        if (stop_flag->wait_for(timing.tick * timing.ticks_per_renewal))
        {
            break;
        }
    }
    block.reset();
}

} // namespace tillgrove::gate
