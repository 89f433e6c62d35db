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
// a phone or the window out. The one closed is the one that has shown the least sign of being a request:
// among those that never showed a valid key (a phone's or the control key), first one waiting for a head
// that is not keeping pace (nothing of it has come, or less than MinHeadRate bytes a second since its
// first byte: a byte now and then buys nothing), then the one that has gone longest without a byte (a head
// arriving in pieces on a slow link gives way last among them); a connection that did show a key (a
// phone's or the window's kept connection waiting for its next request) is closed only when no such
// stranger is left, in the same order. A connection taken over by an upgrade (a bridge) is never cut by
// them.
//
// Standing ends with the key: once a phone is removed or the gate paused, the connections that showed that
// phone's key (every phone's, for a pause) count as strangers at once, and those waiting for their next
// request with nothing of it come are closed. A request under way then gains no standing from its key.
//
// The checks of the deadlines are driven by what the connections do, so that an idle gate does not wake
// for them: while a connection of the context is between the head of a request and its next wait for one
// (a request being served, a bridge), the context is checked at most CheckSpacing after its last check,
// and at once when such a request begins InlineCheckAfter or more after it, so that requests at a steady
// pace spare the timer its wake-up; while every connection waits for a head, the context is checked only
// when the first of their deadlines falls due; with none, never.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gate/http/connection_slot.h"

namespace tillgrove::gate
{

struct Serving;

// How long the system holds a new connection that has sent nothing before the gate takes it in (the
// listener's, counted from 1 s): a request's head comes with its connection.
inline constexpr std::chrono::seconds FirstBytesWait{1};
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
// The slowest a head may arrive, from its first byte, and still be kept in favour of strangers at the cap:
// a link of about 512 bit/s; a phone's head comes in one or a few segments of hundreds of bytes.
inline constexpr std::size_t MinHeadRate = 64;

// How many phone connections may be open with this many descriptors: each may hold a second one toward
// the engine or the screen; never more than ConnectionCeiling.
[[nodiscard]] std::size_t connection_cap_for(std::size_t descriptor_limit);

// How far apart the checks of a context with a connection being served may be, and how long after the
// last one a request that begins checks at once (a wake-up spared, see above).
inline constexpr std::chrono::milliseconds CheckSpacing{1500};
inline constexpr std::chrono::milliseconds InlineCheckAfter{500};

// The deadlines of one context's connections, checked by a task on that context (check_deadlines) when
// the watch arms its timer. Used only by the thread that runs the context.
class ConnectionWatch
{
  public:
    static constexpr std::uint64_t NotSeen = ~std::uint64_t{0};
    using TimePoint = std::chrono::steady_clock::time_point;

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
        // A request of this connection showed a valid key: the phone's id, empty for the control key.
        bool keyed = false;
        std::string phone;
        // Waiting for the head of a request (wait_for_head), and whether a byte of it has come: how many
        // since the first, which came at `head_from`.
        bool resting = false;
        bool heard = false;
        std::size_t head_bytes = 0;
        TimePoint head_from{};
        // The watch's standing_withdrawals_ when the connection's request began.
        std::uint64_t began_at = 0;
    };

    explicit ConnectionWatch(std::size_t held_budget = HeldBudget);
    ConnectionWatch(ConnectionWatch const&) = delete;
    ConnectionWatch& operator=(ConnectionWatch const&) = delete;

    // An entry comes as a connection being served (not resting); it brings the clock to the present.
    void add(Entry& entry);
    void remove(Entry& entry);
    [[nodiscard]] bool empty() const { return ring_.next == &ring_; }
    // The watch's clock: whole seconds, brought forward by each check and whenever a connection comes, a
    // request begins or a head's first byte comes.
    [[nodiscard]] std::int64_t now() const { return now_; }
    // Brings the clock to `now`, renews the deadline of every write whose bytes the peer has acknowledged
    // more of since the last check, and closes the sockets of every entry whose deadline has passed (the
    // peer's only, of one that answers at its deadline), and of every entry that ends with a hang-up whose
    // socket's peer has closed or reset the connection (or whose socket is closed already); arms the timer
    // for the next check and gives how many it closed.
    std::size_t check(std::int64_t now);
    // The timer the checks wait on: the watch sets its expiry (which ends a wait under way) whenever the
    // next check must come sooner; null while no task checks.
    void set_timer(boost::asio::steady_timer* timer);
    // When the next check is due (the time point's maximum for none).
    [[nodiscard]] TimePoint next_check() const { return due_; }

    // The entry waits for the head of a request, with `deadline` from now, unproven; `buffered` bytes of it
    // have come already. request_began ends the wait once the head is whole (or the read failed), and the
    // request is served from then on.
    void wait_for_head(Entry& entry, std::chrono::seconds deadline, std::size_t buffered);
    void request_began(Entry& entry);
    // `bytes` of the awaited head came: the first give the head HeadDeadline from now; each puts the
    // entry last in the order of who gives way.
    void heard_from(Entry& entry, std::size_t bytes);
    // Whether the entry's head, at `now`, has come at MinHeadRate or faster since its first byte; false
    // for one of which nothing has come.
    [[nodiscard]] static bool keeps_pace(Entry const& entry, TimePoint now);
    // The entry starts or stops waiting for a request not yet authenticated, with `deadline` from now
    // (none when zero); stopping gives back what it held.
    void wait_unproven(Entry& entry, std::chrono::seconds deadline);
    void stop_unproven(Entry& entry);
    // A request of the entry showed a valid key (a phone's id, empty for the control key): from now on it
    // gives way only after every stranger, unless it is a phone's and a withdrawal came since the request
    // began.
    void showed_key(Entry& entry, std::string_view phone = {});
    // The phone's key (without an id, every phone's key) is withdrawn: see the comment at the top.
    void withdraw(std::optional<std::string_view> phone);
    // The unproven entry now holds `bytes`; past the budget, unproven entries are closed until it fits,
    // in the order of close_for_room (the entry itself among them when its turn comes).
    void hold(Entry& entry, std::size_t bytes);
    // Closes the socket of the unproven entry that gives way first (see the comment at the top); with
    // `strangers_only`, only among those that never showed a key. False when there is none.
    bool close_for_room(bool strangers_only);
    // Unproven entries now, those of them that never showed a key, and those of these that wait for a
    // head of which nothing has come; read from any thread, so only hints there.
    [[nodiscard]] std::size_t unproven() const { return unproven_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t strangers() const { return strangers_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t silent_strangers() const { return silent_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t held() const { return held_; }

  private:
    // What an entry counts toward, taken before a change and compared after it by recount.
    struct Counted
    {
        bool unproven;
        bool stranger;
        bool silent;
    };
    [[nodiscard]] static Counted counted(Entry const& entry)
    {
        return {entry.unproven,
                entry.unproven && !entry.keyed,
                entry.unproven && !entry.keyed && entry.resting && !entry.heard};
    }
    void recount(Counted before, Entry const& entry);
    void close(Entry& entry);
    void to_back(Entry& entry);
    void link_back(Entry& entry);
    void went_busy();
    void arm(TimePoint due);
    // Reads the steady clock and brings the watch's clock to it.
    TimePoint clock_now();
    [[nodiscard]] static TimePoint due_at(std::int64_t deadline);

    Entry ring_;
    std::int64_t now_ = 0;
    boost::asio::steady_timer* timer_ = nullptr;
    TimePoint due_ = TimePoint::max();
    TimePoint last_check_{};
    // Entries not resting.
    std::size_t busy_ = 0;
    // Counts withdraw() calls, to order the standing a request's key gives after them (Entry::began_at).
    // GateState::answer_withdrawals counts the same withdrawals for the engine's answers.
    std::uint64_t standing_withdrawals_ = 0;
    std::size_t held_ = 0;
    std::size_t const held_budget_;
    // Written only by the watch's thread; the accept loop reads them to choose where to make room.
    std::atomic<std::size_t> unproven_{0};
    std::atomic<std::size_t> strangers_{0};
    std::atomic<std::size_t> silent_{0};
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

// Checks the watch whenever it is due (see the comment at the top), until the process ends; runs on the
// watch's context.
[[nodiscard]] boost::asio::awaitable<void> check_deadlines(ConnectionWatch& watch);

// Connections admitted at the cap whose room is still being made: past them, new ones are refused. One
// with bytes of a request already waiting is refused only past HeardInFlight while at least as many silent
// strangers are there to make that room from (it then costs no connection that has sent a byte), or when
// its whole head is waiting (it is answered at once).
inline constexpr std::size_t RoomInFlight = 32;
inline constexpr std::size_t HeardInFlight = 4 * RoomInFlight;

// Closes an unproven connection on its context's thread (ConnectionWatch::close_for_room): a stranger of
// the context with the most silent strangers, else of the one with the most strangers, else (no stranger
// anywhere) a connection of the one with the most unproven connections; false when no context has one.
bool make_room(std::shared_ptr<Serving> const& serving);

// Withdraws the phone's key (without an id, every phone's) from the connections of every context
// (ConnectionWatch::withdraw, on each context's thread); `serving` must outlive the contexts' work.
void withdraw_standing(Serving& serving, std::optional<std::string_view> phone);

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
// with room made (RoomInFlight at most past it; HeardInFlight for one whose request has begun to arrive
// while silent strangers can give that much room, or whose whole head is waiting); and not in the
// descriptors kept for the gate's own work. Taking the
// slot first keeps the cap when connections are admitted on several threads at once.
[[nodiscard]] Admission
admit(std::shared_ptr<Serving> const& serving, boost::asio::ip::tcp::socket& socket, ConnectionSlot const& slot);

} // namespace tillgrove::gate
