#pragma once

// One place among the gate's open phone connections, held by whoever owns the connection's socket
// (the connection task, then a bridge) and given back when that owner ends.

#include <atomic>
#include <cstddef>
#include <utility>

namespace tillgrove::gate
{

class ConnectionSlot
{
  public:
    ConnectionSlot() = default;
    // Takes a place in `open`, which must outlive the slot.
    explicit ConnectionSlot(std::atomic<std::size_t>& open)
        : open_(&open)
    {
        open_->fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : open_(std::exchange(other.open_, nullptr))
    {
    }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept
    {
        if (this != &other)
        {
            release();
            open_ = std::exchange(other.open_, nullptr);
        }
        return *this;
    }
    ConnectionSlot(ConnectionSlot const&) = delete;
    ConnectionSlot& operator=(ConnectionSlot const&) = delete;
    ~ConnectionSlot() { release(); }

  private:
    void release()
    {
        if (open_ != nullptr)
        {
            std::exchange(open_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
        }
    }

    std::atomic<std::size_t>* open_ = nullptr;
};

} // namespace tillgrove::gate
