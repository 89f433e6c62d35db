/*
 * Writes two buffers to a socket in two steps: write_at_once tries one non-blocking write_some and
 * returns how many bytes went, treating a full socket as no error, and write_rest then sends the
 * rest from that count. Without a watch the rest goes to a single async_write. With one, each
 * awaited write_some is preceded by the WriteWait's waiting().
 */
#include "gate/http/socket_write.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "core/async.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;

std::size_t
write_at_once(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> const& buffers, beast::error_code& ec)
{
    // The mode is switched only when it is not already non-blocking, so a socket already switched
    // skips the call.
    if (!socket.non_blocking())
    {
        // Only the coroutines' own operations use the socket: a write that can't go at once must
        // say so instead of waiting.
        socket.non_blocking(true, ec);
        if (ec)
        {
            return 0;
        }
    }
    auto const written = socket.write_some(buffers, ec);
    // A full send buffer reports would_block or try_again; clearing it lets the caller go on to
    // write_rest with the count returned.
    if (ec == net::error::would_block || ec == net::error::try_again)
    {
        ec = {};
    }
    return written;
}

net::awaitable<beast::error_code> write_rest(net::ip::tcp::socket& socket,
                                             std::array<net::const_buffer, 2> const& buffers,
                                             std::size_t written,
                                             WatchedConnection* watched)
{
    // Both buffers are read as one sequence: with a 6-byte first buffer and written 10, the rest
    // starts 4 bytes into the second.
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(written);
    if (watched == nullptr)
    {
        auto [error, n] = co_await net::async_write(socket, rest, core::use_nothrow);
        co_return error;
    }
    WriteWait wait(*watched, socket);
    // Writing piece by piece, rather than one async_write, lets waiting() be called before every
    // wait.
    while (net::buffer_size(rest) > 0)
    {
        wait.waiting();
        auto [error, n] = co_await socket.async_write_some(rest, core::use_nothrow);
        if (error)
        {
            co_return error;
        }
        rest.consume(n);
    }
    co_return beast::error_code{};
}

} // namespace tillgrove::gate
