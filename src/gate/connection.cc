#include "gate/connection.h"

#include <array>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "gate/exchange.h"
#include "gate/gate_state.h"
#include "gate/router.h"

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
// own head. Memory stays bounded: only the last piece read is held.
net::awaitable<bool> drain_body(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
{
    while (!parser.is_done())
    {
        auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_nothrow);
        if (ec)
        {
            co_return false;
        }
        parser.body().clear();
    }
    co_return true;
}

net::awaitable<bool> send_answer(net::ip::tcp::socket& socket, Answer& answer, bool head_only)
{
    http::response_serializer<http::string_body> serializer(answer);
    if (head_only)
    {
        auto [ec, n] = co_await http::async_write_header(socket, serializer, use_nothrow);
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(socket, serializer, use_nothrow);
    co_return !ec;
}

} // namespace

net::awaitable<void> serve_connection(std::shared_ptr<GateState> state, net::ip::tcp::socket socket)
{
    beast::flat_buffer buffer;
    KeyMemo key_memo;
    RequestHead head;
    // A head with the engine's cookies in one read; a buffer grown from nothing reads 512 bytes first.
    buffer.reserve(ConnectionReadSize);
    for (;;)
    {
        RequestParser parser(head);
        parser.header_limit(RequestHeaderLimit);
        // Bodies have no size limit where they are read (pairing, control API, engine proxy) and
        // are drained piece by piece where they are not.
        parser.body_limit(boost::none);
        // No timer: reading a head may take as long as the phone likes.
        auto const ec = co_await read_head(socket, buffer, parser);
        if (ec)
        {
            // The peer closed, or sent something that is not HTTP/1.x, or a head past the limit.
            break;
        }
        Exchange exchange(socket, buffer, parser, key_memo);
        auto answer = co_await route_request(*state, exchange);
        if (exchange.taken())
        {
            co_return;
        }
        bool keep_alive = false;
        if (answer)
        {
            keep_alive = parser.keep_alive();
            answer->version(11);
            answer->keep_alive(keep_alive);
            if (!co_await send_answer(socket, *answer, head.method() == http::verb::head))
            {
                break;
            }
        }
        else
        {
            keep_alive = exchange.keep_alive_after();
        }
        if (!parser.is_done())
        {
            // A client waiting for "100 Continue" never got it and won't send its body: the
            // connection can't go on.
            if (!exchange.body_read() && head.expects_continue())
            {
                break;
            }
            if (!co_await drain_body(socket, buffer, parser))
            {
                break;
            }
        }
        if (!keep_alive)
        {
            break;
        }
    }
    beast::error_code ignored;
    // Closing: errors mean the peer is already gone.
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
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

namespace
{

// Serves a connection counted among those of its context while it lasts.
net::awaitable<void> serve_counted(std::shared_ptr<GateState> state, std::size_t context, net::ip::tcp::socket socket)
{
    struct Leaving
    {
        std::atomic<std::size_t>& serving;
        ~Leaving() { serving.fetch_sub(1, std::memory_order_relaxed); }
    } leaving{state->connections_per_context[context]};
    co_await serve_connection(state, std::move(socket));
}

} // namespace

net::awaitable<core::Error> accept_loop(std::shared_ptr<GateState> state, net::ip::tcp::acceptor& acceptor)
{
    for (;;)
    {
        // All the connection's steps then stay on the one thread that runs its context.
        auto const chosen = context_for_new_connection(state->connections_per_context);
        auto const& context = state->contexts[chosen];
        auto [ec, socket] = co_await acceptor.async_accept(context, use_nothrow);
        if (ec)
        {
            co_return core::Error{core::ErrorCode::Other, ec.message()};
        }
        boost::system::error_code ignored;
        // Without it, a head written apart from its body (a stream's head, an answer whose body came in
        // a later segment) and every small WebSocket write meet Nagle's hold-back against the phone's
        // delayed acknowledgement: about 40 ms each. A failure costs only that delay.
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        state->connections_per_context[chosen].fetch_add(1, std::memory_order_relaxed);
        core::spawn_reported(context, serve_counted(state, chosen, std::move(socket)), "connection");
    }
}

} // namespace tillgrove::gate
