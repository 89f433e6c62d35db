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
    // How many were open, this one among them, when it took its place; 0 for an empty slot. Places are
    // taken one at a time across threads, so no two slots see the same count.
    [[nodiscard]] std::size_t open_with_it() const { return open_with_it_; }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : open_(std::exchange(other.open_, nullptr))
        , open_with_it_(other.open_with_it_)
    {
    }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept
    {
        if (this != &other)
        {
            release();
            open_ = std::exchange(other.open_, nullptr);
            open_with_it_ = other.open_with_it_;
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
    std::size_t open_with_it_ = 0;
};

} // namespace tillgrove::gate
