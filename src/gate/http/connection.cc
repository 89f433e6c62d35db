#include "gate/http/connection.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "gate/http/answers.h"
#include "gate/http/exchange.h"
#include "gate/http/head_reader.h"
#include "gate/http/serving.h"
#include "platform/net.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::use_nothrow;

namespace
{

constexpr std::size_t ConnectionReadSize = 8 * 1024;

// Reads and throws away the rest of a body no route asked for, so the next request starts at its
// own head. Memory stays bounded: only the last piece read is held, and counted as held. False when
// the connection can't go on.
net::awaitable<bool>
drain_body(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, WatchedConnection& watched)
{
    watched.watch.wait_unproven(watched.entry, IdleLimit);
    bool drained = true;
    while (!parser.is_done())
    {
        if (co_await read_body_some(socket, buffer, parser))
        {
            drained = false;
            break;
        }
        parser.body().clear();
        watched.watch.hold(watched.entry, buffer.capacity());
    }
    watched.watch.stop_unproven(watched.entry);
    co_return drained;
}

// Sends the route's answer as HTTP/1.1 with the connection's keep-alive; false when the write failed.
// An answer to a request that showed no key leaves the connection unproven while the peer is slow to
// take it.
net::awaitable<bool> send_answer(net::ip::tcp::socket& socket,
                                 Answer& answer,
                                 bool keep_alive,
                                 bool head_only,
                                 WatchedConnection& watched,
                                 bool key_shown)
{
    answer.version(11);
    answer.keep_alive(keep_alive);
    http::response_serializer<http::string_body> serializer(answer);
    // A HEAD request's answer stops after its head.
    serializer.split(head_only);
    if (!key_shown)
    {
        watched.watch.wait_unproven(watched.entry, std::chrono::seconds(0));
    }
    bool sent = true;
    {
        WriteWait wait(watched);
        while (sent && !(head_only ? serializer.is_header_done() : serializer.is_done()))
        {
            wait.waiting();
            auto [ec, n] = co_await http::async_write_some(socket, serializer, use_nothrow);
            sent = !ec;
        }
    }
    if (!key_shown)
    {
        watched.watch.stop_unproven(watched.entry);
    }
    co_return sent;
}

// Errors of a request head whose body's length can't be told: a Transfer-Encoding that does not end
// with chunked, or with a Content-Length beside it, or lengths that disagree.
bool framing_error(beast::error_code const& ec)
{
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
}

// Readies the head and buffer the connection reuses for its next request; a buffer grown for a large
// head gives its memory back.
void ready_for_next(RequestHead& head, beast::flat_buffer& buffer)
{
    head.trim();
    if (buffer.size() == 0 && buffer.capacity() > 2 * ConnectionReadSize)
    {
        buffer.shrink_to_fit();
        buffer.reserve(ConnectionReadSize);
    }
}

void close_connection(net::ip::tcp::socket& socket)
{
    beast::error_code ignored;
    // Closing: errors mean the peer is already gone.
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

} // namespace

net::awaitable<void> serve_connection(std::shared_ptr<Serving> serving,
                                      net::ip::tcp::socket socket,
                                      ConnectionSlot slot,
                                      ConnectionWatch& watch)
{
    beast::flat_buffer buffer;
    KeyMemo key_memo;
    RequestHead head;
    // A head with the engine's cookies in one read; a buffer grown from nothing reads 512 bytes first.
    buffer.reserve(ConnectionReadSize);
    Watched watched(watch, socket);
    // A new connection owes its first head at once; a kept-alive one may first wait for its next request.
    auto waiting = HeadDeadline;
    for (;;)
    {
        RequestParser parser(head);
        // Bodies have no size limit where they are read (pairing, control API, engine proxy) and
        // are drained piece by piece where they are not.
        parser.body_limit(boost::none);
        watch.wait_unproven(watched.entry, buffer.size() > 0 ? HeadDeadline : waiting);
        auto const ec = co_await read_head(socket, buffer, parser, &watched.connection);
        // Routes take as long as they need (a pairing waits for the user, a stream for the engine).
        watch.stop_unproven(watched.entry);
        if (framing_error(ec))
        {
            // Whatever follows the head could be read as a request of its own: nothing more is read.
            auto refusal = refuse(Refusal::Framing);
            (void)co_await send_answer(socket, refusal, false, false, watched.connection, false);
            break;
        }
        if (ec)
        {
            // The peer closed, or sent something that is not HTTP/1.x, or a head past the limits, or
            // its deadline passed.
            break;
        }
        Exchange exchange(socket, buffer, parser, key_memo, slot, &watched.connection);
        auto answer = co_await serving->handle_request(exchange);
        if (exchange.taken())
        {
            co_return;
        }
        bool const keep_alive = answer ? parser.keep_alive() : exchange.keep_alive_after();
        if (answer && !co_await send_answer(socket,
                                            *answer,
                                            keep_alive,
                                            head.method() == http::verb::head,
                                            watched.connection,
                                            exchange.showed_key()))
        {
            break;
        }
        // A client waiting for "100 Continue" never got it and won't send its body, and a body whose
        // reading failed can't be found the end of: the connection can't go on.
        if (!parser.is_done() && (exchange.body_read() || head.expects_continue() ||
                                  !co_await drain_body(socket, buffer, parser, watched.connection)))
        {
            break;
        }
        if (!keep_alive)
        {
            break;
        }
        ready_for_next(head, buffer);
        waiting = IdleLimit;
    }
    close_connection(socket);
}

std::size_t context_for_new_connection(std::span<std::atomic<std::size_t> const> serving)
{
    std::size_t fewest = 0;
    for (std::size_t i = 0; i < serving.size(); ++i)
    {
        auto const count = serving[i].load(std::memory_order_relaxed);
        if (count < ConnectionsBeforeSpreading)
        {
            return i;
        }
        if (count < serving[fewest].load(std::memory_order_relaxed))
        {
            fewest = i;
        }
    }
    return fewest;
}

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

void ConnectionWatch::count_unproven(bool more)
{
    // Only this thread writes it: no read-modify-write is needed.
    auto const count = unproven_.load(std::memory_order_relaxed);
    unproven_.store(more ? count + 1 : count - 1, std::memory_order_relaxed);
}

void ConnectionWatch::wait_unproven(Entry& entry, std::chrono::seconds deadline)
{
    entry.deadline = deadline.count() == 0 ? 0 : now_ + deadline.count();
    if (!entry.unproven)
    {
        entry.unproven = true;
        count_unproven(true);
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
        count_unproven(false);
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
}

bool ConnectionWatch::close_oldest_unproven()
{
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (entry->unproven)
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
    for (auto* entry = ring_.next; entry != &ring_; entry = entry->next)
    {
        if (entry->deadline != 0 && entry->deadline <= now)
        {
            close(*entry);
            ++closed;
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

WriteWait::WriteWait(WatchedConnection& watched)
    : watched_(watched)
    , before_(watched.entry.deadline)
{
}

WriteWait::~WriteWait()
{
    watched_.entry.deadline = before_;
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

namespace
{

// Serves a connection counted among those of its context while it lasts.
net::awaitable<void> serve_counted(std::shared_ptr<Serving> serving,
                                   std::size_t context,
                                   net::ip::tcp protocol,
                                   platform::HandedSocket handed,
                                   ConnectionSlot slot)
{
    struct Leaving
    {
        std::atomic<std::size_t>& count;
        ~Leaving() { count.fetch_sub(1, std::memory_order_relaxed); }
    } leaving{serving->connections_per_context[context]};
    // Registered with this context's reactor here, on its own thread: its descriptor state has no lock.
    net::ip::tcp::socket socket(co_await net::this_coro::executor);
    boost::system::error_code assigned;
    socket.assign(protocol, handed.native(), assigned);
    if (assigned)
    {
        co_return;
    }
    (void)handed.take();
    boost::system::error_code ignored;
    // Without it, a head written apart from its body (a stream's head, an answer whose body came in a
    // later segment) and every small WebSocket write meet Nagle's hold-back against the phone's delayed
    // acknowledgement: about 40 ms each. A failure costs only that delay.
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    co_await serve_connection(serving, std::move(socket), std::move(slot), *serving->watches[context]);
}

bool out_of_descriptors(boost::system::error_code const& ec)
{
    return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Accept errors that say only that this moment is bad: they pass, and the listener stays usable.
bool passing_accept_error(boost::system::error_code const& ec)
{
    return out_of_descriptors(ec) || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == net::error::connection_aborted || ec == boost::system::errc::protocol_error ||
           ec == net::error::interrupted || ec == net::error::try_again;
}

constexpr auto FirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto LongestAcceptPause = std::chrono::seconds(1);

// Connections admitted at the cap whose room is still being made: past them, new ones are refused.
constexpr std::size_t RoomInFlight = 32;

// Closes the oldest unproven connection of the context that has the most, on that context's thread;
// false when no context has one.
bool make_room(std::shared_ptr<Serving> const& serving)
{
    std::size_t chosen = 0;
    std::size_t most = 0;
    for (std::size_t i = 0; i < serving->watches.size(); ++i)
    {
        if (auto const count = serving->watches[i]->unproven(); count > most)
        {
            most = count;
            chosen = i;
        }
    }
    if (most == 0)
    {
        return false;
    }
    net::post(serving->contexts[chosen],
              [serving, chosen] { (void)serving->watches[chosen]->close_oldest_unproven(); });
    return true;
}

enum class Admission
{
    Served,
    // At the cap with no room to make: the connection is refused.
    Refused,
    // In the descriptors kept for the gate's own work: the connection is refused, and an unproven one
    // makes room for the next.
    Reserved,
};

// A connection that may be served: under the cap, or at it with room made; and not in the descriptors
// kept for the gate's own work.
Admission admit(std::shared_ptr<Serving> const& serving, net::ip::tcp::socket& socket)
{
    auto const limit = platform::descriptor_limit();
    if (static_cast<std::size_t>(socket.native_handle()) + ReservedDescriptors >= limit)
    {
        return Admission::Reserved;
    }
    auto const open = serving->open_connections.now.load(std::memory_order_relaxed);
    if (open < serving->connection_cap)
    {
        return Admission::Served;
    }
    return open < serving->connection_cap + RoomInFlight && make_room(serving) ? Admission::Served : Admission::Refused;
}

} // namespace

net::awaitable<base::Error> accept_loop(std::shared_ptr<Serving> serving, net::ip::tcp::acceptor& acceptor)
{
    for (std::size_t i = 0; i < serving->contexts.size(); ++i)
    {
        core::spawn_reported(serving->contexts[i], check_deadlines(*serving->watches[i]), "deadlines");
    }
    net::steady_timer pause_timer(acceptor.get_executor());
    std::chrono::milliseconds pause{0};
    auto const protocol = acceptor.local_endpoint().protocol();
    for (;;)
    {
        // Taken on the listener's own context and handed on as a bare descriptor: a socket is touched only
        // on the thread of the context it is registered with.
        auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
        if (ec)
        {
            if (!passing_accept_error(ec))
            {
                co_return base::Error{base::ErrorCode::Other, ec.message()};
            }
            // Out of descriptors, say: connections that end meanwhile give them back, and an unproven
            // one is made to give its back, as at the cap.
            bool const room_made = out_of_descriptors(ec) && make_room(serving);
            pause = room_made ? FirstAcceptPause
                              : std::min<std::chrono::milliseconds>(
                                    pause == pause.zero() ? FirstAcceptPause : 2 * pause, LongestAcceptPause);
            pause_timer.expires_after(pause);
            auto [waited] = co_await pause_timer.async_wait(use_nothrow);
            (void)waited; // a cancelled pause only shortens it
            continue;
        }
        pause = pause.zero();
        boost::system::error_code ignored;
        if (auto const admission = admit(serving, socket); admission != Admission::Served)
        {
            if (admission == Admission::Reserved)
            {
                (void)make_room(serving);
            }
            // Closed before a byte is read, so the descriptor is free again at once.
            socket.close(ignored);
            continue;
        }
        platform::HandedSocket handed(socket.release(ignored));
        if (handed.native() < 0)
        {
            socket.close(ignored);
            continue;
        }
        // All the connection's steps then stay on the one thread that runs its context.
        auto const chosen = context_for_new_connection(serving->connections_per_context);
        ConnectionSlot slot(serving->open_connections);
        serving->connections_per_context[chosen].fetch_add(1, std::memory_order_relaxed);
        core::spawn_reported(serving->contexts[chosen],
                             serve_counted(serving, chosen, protocol, std::move(handed), std::move(slot)),
                             "connection");
    }
}

} // namespace tillgrove::gate
