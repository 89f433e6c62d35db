#include "gate/keep_awake.h"

#include <thread>

namespace tillgrove::gate
{

KeepAwake::KeepAwake(std::shared_ptr<platform::PowerApi> power, KeepAwakeTiming timing)
    : power_(std::move(power))
    , timing_(timing)
{
}

KeepAwake::~KeepAwake()
{
    if (stop_flag_)
    {
        stop_flag_->store(true);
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
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Nobody joins the thread: it ends by itself within a tick of its flag being set, and it holds
        // its own shares of the flag and the power facility.
        std::thread(keep_awake_loop, flag, holder.power_, holder.timing_).detach();
        holder.stop_flag_ = std::move(flag);
        return;
    }
    if (holder.stop_flag_)
    {
        holder.stop_flag_->store(true);
        holder.stop_flag_.reset();
    }
}

void keep_awake_loop(std::shared_ptr<std::atomic<bool>> stop_flag,
                     std::shared_ptr<platform::PowerApi> power,
                     KeepAwakeTiming timing)
{
    // This thread's own request: renewing keeps it, and dropping it withdraws only this thread's.
    std::unique_ptr<platform::SleepBlock> block;
    while (!stop_flag->load())
    {
        if (power->on_ac_power())
        {
            if (!block)
            {
                // None when the system can't be asked (no system bus): tried again at the next renewal.
                block = power->block_sleep();
            }
        }
        else
        {
            block.reset();
        }
        for (int i = 0; i < timing.ticks_per_renewal && !stop_flag->load(); ++i)
        {
            std::this_thread::sleep_for(timing.tick);
        }
    }
    block.reset();
}

} // namespace tillgrove::gate
