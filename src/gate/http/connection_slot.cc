/*
 * Counts open connections as slots are taken and given back, tracking their peak, and returns the
 * allocator's free memory once a large burst has mostly ended.
 */
#include "gate/http/connection_slot.h"

#include "platform/system.h"

namespace tillgrove::gate
{

ConnectionSlot::ConnectionSlot(OpenConnections& open)
    : open_(&open)
{
    auto const now = open_->now.fetch_add(1, std::memory_order_relaxed) + 1;
    open_with_it_ = now;
    if (now > open_->peak.load(std::memory_order_relaxed))
    {
        open_->peak.store(now, std::memory_order_relaxed);
    }
}

void ConnectionSlot::release()
{
    if (open_ == nullptr)
    {
        return;
    }
    auto& open = *std::exchange(open_, nullptr);
    auto const now = open.now.fetch_sub(1, std::memory_order_relaxed) - 1;
    auto peak = open.peak.load(std::memory_order_relaxed);
    // With a peak of 400, falling to 100 gives memory back; the exchange resets the peak to 100,
    // so one burst does this once.
    if (peak >= BurstSize && now <= peak / 4 && open.peak.compare_exchange_strong(peak, now))
    {
        platform::give_back_free_memory();
    }
}

} // namespace tillgrove::gate
