/*
 * Probes whether anything listens on a loopback port: a connect races a timer, and whichever
 * completes first decides the answer. The socket is closed in both cases before answering.
 */
#include "services/screen_probe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"

namespace tillgrove::services
{

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<bool> screen_answers(std::uint16_t port, std::chrono::milliseconds limit)
{
    auto const executor = co_await net::this_coro::executor;
    net::ip::tcp::socket socket(executor);
    net::steady_timer timer(executor, limit);
    auto const endpoint = net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port);
    // The awaitable `||` cancels the slower operation and gives a variant whose index names the
    // winner: 0 for the connect, 1 for the timer.
    auto outcome = co_await (socket.async_connect(endpoint, core::use_nothrow) || timer.async_wait(core::use_nothrow));
    boost::system::error_code ignored;
    socket.close(ignored);
    // The timer won, so the connect was cancelled and counts as no answer.
    if (outcome.index() != 0)
    {
        co_return false;
    }
    auto [error] = std::get<0>(outcome);
    co_return !error;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::services
