#pragma once

// The watch over the gate's connections: their deadlines, and which connection is closed to make room.
//
// Limits, so that nobody can hold the gate's descriptors or memory: at most connection_cap phone
// connections at once, a request head must arrive whole within HeadDeadline of its first byte, a body
// read before the request is authenticated within BodyDeadline, a kept-alive connection may wait
// IdleLimit for its next request, and a write to the connection must move a byte within WriteDeadline.
// A connection waiting for a request not yet authenticated (its head, a pairing body, a body thrown
// away) or writing the answer to a request that showed no key is unproven: at the cap, or when accepting
// finds no descriptor free, an unproven connection is closed to make room, and past HeldBudget of such
// requests' bytes unproven connections are closed until they fit, so that idle and slow peers never keep
// a phone or the window out. The one closed is the oldest by connect time among those that never showed
// a valid key (a phone's or the control key); a connection that did (a phone's or the window's kept
// connection waiting for its next request) is closed only when no such stranger is left. A connection
// taken over by an upgrade (a bridge) is never cut by them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gate/http/connection_slot.h"

namespace tillgrove::gate
{

struct Serving;

inline constexpr std::chrono::seconds HeadDeadline{20};
inline constexpr std::chrono::seconds BodyDeadline{20};
inline constexpr std::chrono::seconds IdleLimit{30};
inline constexpr std::chrono::seconds WriteDeadline{20};
// Descriptors kept for everything that is not a phone connection (files, the listener, the engine
// session's own connections, the credential store): a connection accepted into them is closed.
inline constexpr std::size_t ReservedDescriptors = 64;
// The most phone connections at once whatever the descriptor limit: a connection holding a head at its
// limit costs about 80 KB, so even then they stay within about 256 MB.
inline constexpr std::size_t ConnectionCeiling = 3072;
// The most bytes that requests not yet authenticated may hold across all connections (unfinished heads
// and pairing bodies, counted by the memory their buffers take); each context has its share.
inline constexpr std::size_t HeldBudget = 32 * 1024 * 1024;

// How many phone connections may be open with this many descriptors: each may hold a second one toward
// the engine or the screen; never more than ConnectionCeiling.
[[nodiscard]] std::size_t connection_cap_for(std::size_t descriptor_limit);

// The deadlines of one context's connections, checked once a second by a task on that context while
// it has connections; with none, the task sleeps until one comes, so an idle gate does not wake. Used
// only by the thread that runs the context.
class ConnectionWatch
{
  public:
    static constexpr std::uint64_t NotSeen = ~std::uint64_t{0};

    struct Entry
    {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        // Seconds on the watch's clock; 0 for none.
        std::int64_t deadline = 0;
        boost::asio::ip::tcp::socket* socket = nullptr;
        // The socket of the other side the connection works with now (the engine's, a bridge's peer):
        // closed with this one.
        boost::asio::ip::tcp::socket* peer = nullptr;
        // The socket's peer closing or resetting the connection ends it, seen at the next check: while
        // a request waits on the engine, which can't tell that the phone has gone.
        bool ends_with_hang_up = false;
        // A deadline that passes closes only `peer`, and clears this and the deadline: the connection then
        // answers its request itself (a request read whole that the engine was too slow for).
        bool answers_at_deadline = false;
        // The socket a write waits on (this one, or the engine's), and how many of its bytes the peer had
        // acknowledged at the last check (NotSeen before the first): bytes that move renew the write's
        // deadline.
        boost::asio::ip::tcp::socket* writing = nullptr;
        std::uint64_t acknowledged = NotSeen;
        // Waiting for a request not yet authenticated, and the bytes held for it.
        bool unproven = false;
        std::size_t held = 0;
        // A request of this connection showed a valid key.
        bool keyed = false;
    };

    explicit ConnectionWatch(std::size_t held_budget = HeldBudget);
    ConnectionWatch(ConnectionWatch const&) = delete;
    ConnectionWatch& operator=(ConnectionWatch const&) = delete;

    // The first entry of an empty watch brings its clock to the present and wakes its sleeping check.
    void add(Entry& entry);
    void remove(Entry& entry);
    [[nodiscard]] bool empty() const { return ring_.next == &ring_; }
    // The watch's clock: whole seconds, brought forward by each check and by the first entry.
    [[nodiscard]] std::int64_t now() const { return now_; }
    // Brings the clock to `now`, renews the deadline of every write whose bytes the peer has acknowledged
    // more of since the last check, and closes the sockets of every entry whose deadline has passed (the peer's only,
    // of one that answers at its deadline), and of every entry that ends with a hang-up whose socket's peer has closed
    // or reset the connection (or whose socket is closed already); gives how many it closed.
    std::size_t check(std::int64_t now);
    // The timer the check sleeps on while the watch is empty, cancelled by the next add; null while
    // the check runs.
    void set_sleeping(boost::asio::steady_timer* timer) { sleeping_ = timer; }

    // The entry starts or stops waiting for a request not yet authenticated, with `deadline` from now
    // (none when zero); stopping gives back what it held.
    void wait_unproven(Entry& entry, std::chrono::seconds deadline);
    void stop_unproven(Entry& entry);
    // A request of the entry showed a valid key: from now on it gives way only after every stranger.
    void showed_key(Entry& entry);
    // The unproven entry now holds `bytes`; past the budget, unproven entries are closed until it fits,
    // in the order of close_oldest_unproven (the entry itself among them when its turn comes).
    void hold(Entry& entry, std::size_t bytes);
    // Closes the socket of the oldest unproven entry that never showed a key, else of the oldest unproven
    // one; false when there is none.
    bool close_oldest_unproven();
    // The same among the entries that never showed a key only.
    bool close_oldest_stranger();
    // Unproven entries now, and those of them that never showed a key; read from any thread, so only
    // hints there.
    [[nodiscard]] std::size_t unproven() const { return unproven_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t strangers() const { return strangers_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t held() const { return held_; }

  private:
    void count_unproven(Entry const& entry, bool more);
    void close(Entry& entry);

    Entry ring_;
    std::int64_t now_ = 0;
    boost::asio::steady_timer* sleeping_ = nullptr;
    std::size_t held_ = 0;
    std::size_t const held_budget_;
    // Written only by the watch's thread; the accept loop reads them to choose where to make room.
    std::atomic<std::size_t> unproven_{0};
    std::atomic<std::size_t> strangers_{0};
};

// One connection as its watch sees it, for the readers of its requests.
struct WatchedConnection
{
    ConnectionWatch& watch;
    ConnectionWatch::Entry& entry;
};

// A write to `written` (the watched connection's socket, or the engine's) that waits for its peer: while it
// lasts, the connection's deadline is WriteDeadline from the last wait that began (waiting()) or from the
// last check that found more of the written bytes acknowledged, so only a peer that takes no byte for
// that long loses its connection, however slowly it reads; the deadline the connection had before comes
// back at the end.
class WriteWait
{
  public:
    WriteWait(WatchedConnection& watched, boost::asio::ip::tcp::socket& written);
    ~WriteWait();
    WriteWait(WriteWait const&) = delete;
    WriteWait& operator=(WriteWait const&) = delete;

    // A wait for the peer begins now.
    void waiting();

  private:
    WatchedConnection& watched_;
    std::int64_t const before_;
    boost::asio::ip::tcp::socket* const writing_before_;
};

// A socket's place in its context's watch while its owner lives (a connection's task, a bridge); made
// and ended on the context's thread.
class Watched
{
  public:
    Watched(ConnectionWatch& watch, boost::asio::ip::tcp::socket& socket);
    ~Watched();
    Watched(Watched const&) = delete;
    Watched& operator=(Watched const&) = delete;

    ConnectionWatch::Entry entry;
    WatchedConnection connection;
};

// The steady clock in whole seconds, as the watches count.
[[nodiscard]] std::int64_t watch_clock_now();

// Checks the watch once a second while it has entries and sleeps while it has none, until the process
// ends; runs on the watch's context.
[[nodiscard]] boost::asio::awaitable<void> check_deadlines(ConnectionWatch& watch);

// Connections admitted at the cap whose room is still being made: past them, new ones are refused.
inline constexpr std::size_t RoomInFlight = 32;

// Closes an unproven connection on its context's thread: the oldest stranger of the context that has
// the most, else (no stranger anywhere) the oldest unproven connection of the context that has the most;
// false when no context has one.
bool make_room(std::shared_ptr<Serving> const& serving);

enum class Admission
{
    Served,
    // At the cap with no room to make: the connection is refused.
    Refused,
    // In the descriptors kept for the gate's own work: the connection is refused, and an unproven one
    // makes room for the next.
    Reserved,
};

// Whether a new connection, whose `slot` is already taken, may be served: within the cap, or past it
// with room made (RoomInFlight at most past it); and not in the descriptors kept for the gate's own
// work. Taking the slot first keeps the cap when connections are admitted on several threads at once.
[[nodiscard]] Admission
admit(std::shared_ptr<Serving> const& serving, boost::asio::ip::tcp::socket& socket, ConnectionSlot const& slot);

} // namespace tillgrove::gate
