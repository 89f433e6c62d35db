#include "gate/http/connection.h"

#include <algorithm>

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
        WriteWait wait(watched, socket);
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
        // A new connection's bytes already waiting count as heard at once: a fresh request, its head there
        // as it was taken in, must not count as silent, and give way first, until its first read is run.
        beast::error_code unread;
        auto const heard = buffer.size() + (waiting == HeadDeadline ? socket.available(unread) : 0);
        watch.wait_for_head(watched.entry, heard > 0 ? HeadDeadline : waiting, heard);
        auto const ec = co_await read_head(socket, buffer, parser, &watched.connection);
        if (ec && !framing_error(ec))
        {
            // The peer closed, or sent something that is not HTTP/1.x, or a head past the limits, or
            // its deadline passed: the connection ends as it rests.
            break;
        }
        // Routes take as long as they need (a pairing waits for the user, a stream for the engine).
        watch.request_began(watched.entry);
        if (ec)
        {
            // Whatever follows the head could be read as a request of its own: nothing more is read.
            auto refusal = refuse(Refusal::Framing);
            (void)co_await send_answer(socket, refusal, false, false, watched.connection, false);
            break;
        }
        Exchange exchange(socket, buffer, parser, key_memo, slot, &watched.connection);
        auto answer = co_await serving->handle_request(exchange);
        if (exchange.taken())
        {
            co_return;
        }
        if (exchange.showed_key())
        {
            watch.showed_key(watched.entry, exchange.key_phone());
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

void start_deadline_checks(std::shared_ptr<Serving> const& serving)
{
    for (std::size_t i = 0; i < serving->contexts.size(); ++i)
    {
        core::spawn_reported(serving->contexts[i], check_deadlines(*serving->watches[i]), "deadlines");
    }
}

namespace
{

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

} // namespace

net::awaitable<base::Error>
accept_loop(std::shared_ptr<Serving> serving, std::size_t context, net::ip::tcp::acceptor& listener)
{
    auto& watch = *serving->watches[context];
    auto const executor = listener.get_executor();
    net::steady_timer pause_timer(executor);
    std::chrono::milliseconds pause{0};
    for (;;)
    {
        // The socket is registered with this context's reactor, on its own thread: its descriptor state
        // needs no lock, and all the connection's steps stay on this thread.
        auto [ec, socket] = co_await listener.async_accept(use_nothrow);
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
        ConnectionSlot slot(serving->open_connections);
        if (auto const admission = admit(serving, socket, slot); admission != Admission::Served)
        {
            if (admission == Admission::Reserved)
            {
                (void)make_room(serving);
            }
            // Closed before a byte is read, so the descriptor is free again at once.
            socket.close(ignored);
            continue;
        }
        // Without it, a head written apart from its body (a stream's head, an answer whose body came in a
        // later segment) and every small WebSocket write meet Nagle's hold-back against the phone's delayed
        // acknowledgement: about 40 ms each. A failure costs only that delay.
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        core::spawn_reported(
            executor, serve_connection(serving, std::move(socket), std::move(slot), watch), "connection");
    }
}

} // namespace tillgrove::gate
