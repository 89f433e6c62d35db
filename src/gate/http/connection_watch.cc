#include "gate/http/connection_watch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "core/async.h"
#include "gate/http/serving.h"
#include "platform/net.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
using core::use_nothrow;

std::size_t connection_cap_for(std::size_t descriptor_limit)
{
    constexpr std::size_t Fewest = 16;
    return descriptor_limit > ReservedDescriptors + 2 * Fewest
               ? std::min((descriptor_limit - ReservedDescriptors) / 2, ConnectionCeiling)
               : Fewest;
}

ConnectionWatch::ConnectionWatch(std::size_t held_budget)
    : now_(watch_clock_now())
    , last_check_(std::chrono::steady_clock::now())
    , held_budget_(held_budget)
{
    ring_.prev = &ring_;
    ring_.next = &ring_;
}

ConnectionWatch::TimePoint ConnectionWatch::clock_now()
{
    auto const now = std::chrono::steady_clock::now();
    now_ = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return now;
}

ConnectionWatch::TimePoint ConnectionWatch::due_at(std::int64_t deadline)
{
    // The check at this time point reads `deadline` on the watch's clock, and a deadline that is due.
    return TimePoint(std::chrono::seconds(deadline));
}

void ConnectionWatch::set_timer(net::steady_timer* timer)
{
    timer_ = timer;
}

void ConnectionWatch::arm(TimePoint due)
{
    if (due >= due_)
    {
        return;
    }
    due_ = due;
    if (timer_ != nullptr)
    {
        // Ends the wait under way; the checking task waits again for the new time.
        timer_->expires_at(due);
    }
}

void ConnectionWatch::went_busy()
{
    // The clock may have stood still for as long as every connection rested.
    auto const now = clock_now();
    if (now - last_check_ >= InlineCheckAfter)
    {
        // Awake anyway: the timer then need not wake the thread for it.
        (void)check(now_);
        return;
    }
    arm(last_check_ + CheckSpacing);
}

void ConnectionWatch::link_back(Entry& entry)
{
    entry.prev = ring_.prev;
    entry.next = &ring_;
    ring_.prev->next = &entry;
    ring_.prev = &entry;
}

void ConnectionWatch::to_back(Entry& entry)
{
    if (entry.next == &ring_)
    {
        return;
    }
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    link_back(entry);
}

void ConnectionWatch::add(Entry& entry)
{
    link_back(entry);
    ++busy_;
    went_busy();
}

void ConnectionWatch::remove(Entry& entry)
{
    stop_unproven(entry);
    if (entry.resting)
    {
        entry.resting = false;
    }
    else
    {
        --busy_;
    }
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    entry.prev = entry.next = nullptr;
}

void ConnectionWatch::recount(Counted before, Entry const& entry)
{
    // Only the watch's thread writes the counters: no read-modify-write is needed.
    auto const step = [](std::atomic<std::size_t>& counter, bool was, bool is)
    {
        if (was != is)
        {
            auto const count = counter.load(std::memory_order_relaxed);
            counter.store(is ? count + 1 : count - 1, std::memory_order_relaxed);
        }
    };
    auto const after = counted(entry);
    step(unproven_, before.unproven, after.unproven);
    step(strangers_, before.stranger, after.stranger);
    step(silent_, before.silent, after.silent);
}

void ConnectionWatch::wait_for_head(Entry& entry, std::chrono::seconds deadline, std::size_t buffered)
{
    auto const before = counted(entry);
    if (!entry.resting)
    {
        entry.resting = true;
        --busy_;
    }
    entry.heard = buffered > 0;
    entry.head_bytes = buffered;
    if (entry.heard)
    {
        entry.head_from = std::chrono::steady_clock::now();
    }
    entry.unproven = true;
    entry.deadline = now_ + deadline.count();
    recount(before, entry);
    arm(due_at(entry.deadline));
}

void ConnectionWatch::request_began(Entry& entry)
{
    auto const before = counted(entry);
    if (entry.resting)
    {
        entry.resting = false;
        ++busy_;
    }
    entry.heard = false;
    entry.began_at = standing_withdrawals_;
    recount(before, entry);
    stop_unproven(entry);
    went_busy();
}

void ConnectionWatch::heard_from(Entry& entry, std::size_t bytes)
{
    if (entry.resting && !entry.heard)
    {
        auto const before = counted(entry);
        entry.heard = true;
        entry.head_bytes = 0;
        // The clock may have stood still while every connection rested.
        entry.head_from = clock_now();
        entry.deadline = now_ + HeadDeadline.count();
        recount(before, entry);
        arm(due_at(entry.deadline));
    }
    entry.head_bytes += bytes;
    to_back(entry);
}

bool ConnectionWatch::keeps_pace(Entry const& entry, TimePoint now)
{
    auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.head_from).count();
    return entry.heard && entry.head_bytes * 1000 >= MinHeadRate * static_cast<std::size_t>(std::max<long>(since, 0));
}

void ConnectionWatch::showed_key(Entry& entry, std::string_view phone)
{
    if (!phone.empty() && entry.began_at != standing_withdrawals_)
    {
        // The phone's key may have been withdrawn after the request's check; the control key never is.
        return;
    }
    auto const before = counted(entry);
    entry.keyed = true;
    entry.phone = phone;
    recount(before, entry);
}

void ConnectionWatch::withdraw(std::optional<std::string_view> phone)
{
    ++standing_withdrawals_;
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (!entry->keyed || entry->phone.empty() || (phone && entry->phone != *phone))
        {
            continue;
        }
        auto const before = counted(*entry);
        entry->keyed = false;
        entry->phone.clear();
        recount(before, *entry);
        if (entry->resting && !entry->heard)
        {
            close(*entry);
        }
    }
}

void ConnectionWatch::wait_unproven(Entry& entry, std::chrono::seconds deadline)
{
    entry.deadline = deadline.count() == 0 ? 0 : now_ + deadline.count();
    auto const before = counted(entry);
    entry.unproven = true;
    recount(before, entry);
}

void ConnectionWatch::stop_unproven(Entry& entry)
{
    entry.deadline = 0;
    held_ -= entry.held;
    entry.held = 0;
    auto const before = counted(entry);
    entry.unproven = false;
    recount(before, entry);
}

void ConnectionWatch::hold(Entry& entry, std::size_t bytes)
{
    held_ = held_ - entry.held + bytes;
    entry.held = bytes;
    while (held_ > held_budget_ && close_for_room(false))
    {
    }
}

void ConnectionWatch::close(Entry& entry)
{
    stop_unproven(entry);
    beast::error_code ignored;
    // The connection's pending read ends with an error, and the connection with it.
    entry.socket->close(ignored);
    if (entry.peer != nullptr)
    {
        entry.peer->close(ignored);
    }
}

bool ConnectionWatch::close_for_room(bool strangers_only)
{
    if (strangers_only && strangers() == 0)
    {
        return false;
    }
    // The ring is in the order of the last byte heard (or the connect): the first one found of the lowest
    // rank gives way. Ranks: a stranger waiting for a head that does not keep pace, another stranger, a
    // keyed entry waiting with nothing heard, a keyed one.
    auto const now = std::chrono::steady_clock::now();
    Entry* stranger = nullptr;
    Entry* keyed_silent = nullptr;
    Entry* keyed = nullptr;
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (!entry->unproven)
        {
            continue;
        }
        if (!entry->keyed)
        {
            if (entry->resting && !keeps_pace(*entry, now))
            {
                close(*entry);
                return true;
            }
            stranger = stranger != nullptr ? stranger : entry;
        }
        else if (!strangers_only && entry->resting && !entry->heard)
        {
            keyed_silent = keyed_silent != nullptr ? keyed_silent : entry;
        }
        else if (!strangers_only)
        {
            keyed = keyed != nullptr ? keyed : entry;
        }
    }
    for (auto* chosen : {stranger, keyed_silent, keyed})
    {
        if (chosen != nullptr)
        {
            close(*chosen);
            return true;
        }
    }
    return false;
}

std::size_t ConnectionWatch::check(std::int64_t now)
{
    now_ = now;
    last_check_ = std::chrono::steady_clock::now();
    std::size_t closed = 0;
    std::optional<std::int64_t> earliest;
    std::vector<Entry*> hang_ups;
    std::vector<int> sockets;
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (entry->writing != nullptr && entry->deadline != 0 && entry->writing->is_open())
        {
            // A peer that reads slowly takes bytes between the writes that wake the gate: the kernel
            // wakes a writer only once a third of its send buffer is free again.
            auto const acknowledged = platform::bytes_acknowledged(entry->writing->native_handle());
            if (acknowledged && entry->acknowledged != NotSeen && *acknowledged != entry->acknowledged)
            {
                entry->deadline = now + WriteDeadline.count();
            }
            entry->acknowledged = acknowledged.value_or(NotSeen);
        }
        if (entry->deadline != 0 && entry->deadline <= now && entry->answers_at_deadline && entry->peer != nullptr)
        {
            entry->answers_at_deadline = false;
            entry->deadline = 0;
            beast::error_code ignored;
            // The step toward the peer ends with an error, and the connection's task answers.
            entry->peer->close(ignored);
            ++closed;
        }
        else if (entry->deadline != 0 && entry->deadline <= now)
        {
            close(*entry);
            ++closed;
        }
        else if (entry->ends_with_hang_up && !entry->socket->is_open())
        {
            // Closed while a step toward the engine was still to come (a request sent again).
            close(*entry);
            ++closed;
        }
        else if (entry->ends_with_hang_up)
        {
            hang_ups.push_back(entry);
            sockets.push_back(entry->socket->native_handle());
        }
        else if (entry->resting && entry->deadline != 0)
        {
            earliest = std::min(earliest.value_or(entry->deadline), entry->deadline);
        }
    }
    // All in one look: nothing is spent on it while a request waits.
    for (auto const gone : platform::peers_gone(sockets))
    {
        close(*hang_ups[gone]);
        ++closed;
    }
    // The next check: soon while a connection is served, else when the first resting one is due.
    auto const next = busy_ > 0 ? last_check_ + CheckSpacing : earliest ? due_at(*earliest) : TimePoint::max();
    if (next != due_)
    {
        due_ = next;
        if (timer_ != nullptr)
        {
            timer_->expires_at(next);
        }
    }
    return closed;
}

Watched::Watched(ConnectionWatch& watch, net::ip::tcp::socket& socket)
    : connection{watch, entry}
{
    entry.socket = &socket;
    watch.add(entry);
}

Watched::~Watched()
{
    connection.watch.remove(entry);
}

WriteWait::WriteWait(WatchedConnection& watched, net::ip::tcp::socket& written)
    : watched_(watched)
    , before_(watched.entry.deadline)
    , writing_before_(watched.entry.writing)
{
    watched_.entry.writing = &written;
    watched_.entry.acknowledged = ConnectionWatch::NotSeen;
}

WriteWait::~WriteWait()
{
    watched_.entry.deadline = before_;
    watched_.entry.writing = writing_before_;
    watched_.entry.acknowledged = ConnectionWatch::NotSeen;
}

void WriteWait::waiting()
{
    watched_.entry.deadline = watched_.watch.now() + WriteDeadline.count();
}

std::int64_t watch_clock_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

net::awaitable<void> check_deadlines(ConnectionWatch& watch)
{
    net::steady_timer timer(co_await net::this_coro::executor);
    // The watch arms the timer only while this frame lives.
    struct Armed
    {
        ConnectionWatch& watch;
        explicit Armed(ConnectionWatch& w, net::steady_timer& t)
            : watch(w)
        {
            watch.set_timer(&t);
        }
        ~Armed() { watch.set_timer(nullptr); }
        Armed(Armed const&) = delete;
        Armed& operator=(Armed const&) = delete;
    } armed(watch, timer);
    for (;;)
    {
        timer.expires_at(watch.next_check());
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec == net::error::operation_aborted)
        {
            // The watch moved the time of the next check.
            continue;
        }
        if (ec)
        {
            co_return;
        }
        (void)watch.check(watch_clock_now());
    }
}

bool make_room(std::shared_ptr<Serving> const& serving)
{
    // The context with the most silent strangers, else the most strangers, else the most unproven
    // connections.
    auto const most = [&serving](auto count) -> std::optional<std::size_t>
    {
        std::optional<std::size_t> chosen;
        std::size_t highest = 0;
        for (std::size_t i = 0; i < serving->watches.size(); ++i)
        {
            if (auto const n = count(*serving->watches[i]); n > highest)
            {
                highest = n;
                chosen = i;
            }
        }
        return chosen;
    };
    auto const close_on = [&serving](std::size_t at, bool strangers_only)
    {
        net::post(serving->contexts[at],
                  [serving, at, strangers_only] { (void)serving->watches[at]->close_for_room(strangers_only); });
        return true;
    };
    if (auto const chosen = most([](ConnectionWatch const& watch) { return watch.silent_strangers(); }))
    {
        return close_on(*chosen, true);
    }
    if (auto const chosen = most([](ConnectionWatch const& watch) { return watch.strangers(); }))
    {
        return close_on(*chosen, true);
    }
    if (auto const chosen = most([](ConnectionWatch const& watch) { return watch.unproven(); }))
    {
        return close_on(*chosen, false);
    }
    return false;
}

void withdraw_standing(Serving& serving, std::optional<std::string_view> phone)
{
    std::optional<std::string> const id(phone);
    for (std::size_t i = 0; i < serving.contexts.size(); ++i)
    {
        net::post(serving.contexts[i],
                  [watch = serving.watches[i].get(), id]
                  { watch->withdraw(id ? std::optional<std::string_view>(*id) : std::nullopt); });
    }
}

namespace
{

std::size_t silent_strangers(Serving const& serving)
{
    std::size_t silent = 0;
    for (auto const& watch : serving.watches)
    {
        silent += watch->silent_strangers();
    }
    return silent;
}

// Whether the `waiting` bytes already waiting on a new connection hold a whole request head (one of at
// most 4 KiB): such a request is answered at once, so it costs a stranger what it costs a phone.
bool whole_head_waiting(net::ip::tcp::socket& socket, std::size_t waiting)
{
    std::array<char, 4096> peeked;
    beast::error_code error;
    // The bytes are there: the look doesn't wait.
    auto const n = socket.receive(
        net::buffer(peeked.data(), std::min(waiting, peeked.size())), net::socket_base::message_peek, error);
    return !error && std::string_view(peeked.data(), n).find("\r\n\r\n") != std::string_view::npos;
}

} // namespace

Admission admit(std::shared_ptr<Serving> const& serving, net::ip::tcp::socket& socket, ConnectionSlot const& slot)
{
    auto const limit = platform::descriptor_limit();
    if (static_cast<std::size_t>(socket.native_handle()) + ReservedDescriptors >= limit)
    {
        return Admission::Reserved;
    }
    auto const open = slot.open_with_it();
    if (open <= serving->connection_cap)
    {
        return Admission::Served;
    }
    // A flood that reconnects at once keeps RoomInFlight taken. A connection whose request has begun to
    // arrive has shown more than silent strangers, and is not refused for them while they can give the
    // room; nor one whose whole head is there. A byte or a part of a head alone buys nothing against a
    // flood that sends as much.
    beast::error_code unread;
    auto const waiting = socket.available(unread);
    auto const past =
        waiting > 0 && (silent_strangers(*serving) >= HeardInFlight || whole_head_waiting(socket, waiting))
            ? HeardInFlight
            : RoomInFlight;
    return open <= serving->connection_cap + past && make_room(serving) ? Admission::Served : Admission::Refused;
}

} // namespace tillgrove::gate
