#pragma once

// One place among the gate's open phone connections, held by whoever owns the connection's socket
// (the connection task, then a bridge) and given back when that owner ends.

#include <atomic>
#include <cstddef>
#include <utility>

namespace tillgrove::gate
{

// Phone connections open now, bridged ones included, and the most open at once since the allocator
// last gave its free memory back.
struct OpenConnections
{
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> peak{0};
};

// A burst of at least this many connections gives its memory back once no more than a quarter of
// them are left.
inline constexpr std::size_t BurstSize = 256;

class ConnectionSlot
{
  public:
    ConnectionSlot() = default;
    // Takes a place in `open`, which must outlive the slot.
    explicit ConnectionSlot(OpenConnections& open);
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
    // Gives the place back; the last places of a burst give the allocator's free memory back, as the
    // buffers of the ended connections (bridges' among them) would otherwise stay resident.
    void release();

    OpenConnections* open_ = nullptr;
};

} // namespace tillgrove::gate
