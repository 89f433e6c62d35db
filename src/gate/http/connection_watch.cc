#include "gate/http/connection_watch.h"

#include <algorithm>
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
    , held_budget_(held_budget)
{
    ring_.prev = &ring_;
    ring_.next = &ring_;
}

void ConnectionWatch::add(Entry& entry)
{
    if (empty())
    {
        // The clock stood still while the check slept: a deadline counted from it would have passed.
        now_ = watch_clock_now();
        if (sleeping_ != nullptr)
        {
            sleeping_->cancel();
            sleeping_ = nullptr;
        }
    }
    entry.prev = ring_.prev;
    entry.next = &ring_;
    ring_.prev->next = &entry;
    ring_.prev = &entry;
}

void ConnectionWatch::remove(Entry& entry)
{
    stop_unproven(entry);
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    entry.prev = entry.next = nullptr;
}

void ConnectionWatch::count_unproven(Entry const& entry, bool more)
{
    // Only this thread writes them: no read-modify-write is needed.
    auto const step = [more](std::atomic<std::size_t>& counter)
    {
        auto const count = counter.load(std::memory_order_relaxed);
        counter.store(more ? count + 1 : count - 1, std::memory_order_relaxed);
    };
    step(unproven_);
    if (!entry.keyed)
    {
        step(strangers_);
    }
}

void ConnectionWatch::showed_key(Entry& entry)
{
    if (entry.keyed)
    {
        return;
    }
    if (entry.unproven)
    {
        strangers_.store(strangers_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    entry.keyed = true;
}

void ConnectionWatch::wait_unproven(Entry& entry, std::chrono::seconds deadline)
{
    entry.deadline = deadline.count() == 0 ? 0 : now_ + deadline.count();
    if (!entry.unproven)
    {
        entry.unproven = true;
        count_unproven(entry, true);
    }
}

void ConnectionWatch::stop_unproven(Entry& entry)
{
    entry.deadline = 0;
    held_ -= entry.held;
    entry.held = 0;
    if (entry.unproven)
    {
        entry.unproven = false;
        count_unproven(entry, false);
    }
}

void ConnectionWatch::hold(Entry& entry, std::size_t bytes)
{
    held_ = held_ - entry.held + bytes;
    entry.held = bytes;
    while (held_ > held_budget_ && close_oldest_unproven())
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

bool ConnectionWatch::close_oldest_unproven()
{
    // The ring is in the order the entries came.
    Entry* oldest_keyed = nullptr;
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (!entry->unproven)
        {
            continue;
        }
        if (!entry->keyed)
        {
            close(*entry);
            return true;
        }
        if (oldest_keyed == nullptr)
        {
            oldest_keyed = entry;
        }
    }
    if (oldest_keyed == nullptr)
    {
        return false;
    }
    close(*oldest_keyed);
    return true;
}

bool ConnectionWatch::close_oldest_stranger()
{
    if (strangers_.load(std::memory_order_relaxed) == 0)
    {
        return false;
    }
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (entry->unproven && !entry->keyed)
        {
            close(*entry);
            return true;
        }
    }
    return false;
}

std::size_t ConnectionWatch::check(std::int64_t now)
{
    now_ = now;
    std::size_t closed = 0;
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
    }
    // All in one look, once a second: nothing is spent on it while a request waits.
    for (auto const gone : platform::peers_gone(sockets))
    {
        close(*hang_ups[gone]);
        ++closed;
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
    for (;;)
    {
        if (watch.empty())
        {
            timer.expires_at(net::steady_timer::time_point::max());
            watch.set_sleeping(&timer);
            auto [ec] = co_await timer.async_wait(use_nothrow);
            watch.set_sleeping(nullptr);
            // Cancelled is the wake-up of the watch's first entry.
            if (ec && ec != net::error::operation_aborted)
            {
                co_return;
            }
            continue;
        }
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec)
        {
            co_return;
        }
        watch.check(watch_clock_now());
    }
}

bool make_room(std::shared_ptr<Serving> const& serving)
{
    // The context with the most strangers, else the one with the most unproven connections.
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
    if (auto const chosen = most([](ConnectionWatch const& watch) { return watch.strangers(); }))
    {
        net::post(serving->contexts[*chosen],
                  [serving, at = *chosen] { (void)serving->watches[at]->close_oldest_stranger(); });
        return true;
    }
    if (auto const chosen = most([](ConnectionWatch const& watch) { return watch.unproven(); }))
    {
        net::post(serving->contexts[*chosen],
                  [serving, at = *chosen] { (void)serving->watches[at]->close_oldest_unproven(); });
        return true;
    }
    return false;
}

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
    return open <= serving->connection_cap + RoomInFlight && make_room(serving) ? Admission::Served
                                                                                : Admission::Refused;
}

} // namespace tillgrove::gate
