#include "gate/proxy_client.h"

#include <boost/asio/ip/address_v4.hpp>

#include "core/async.h"
#include "platform/net.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
using core::use_nothrow;

namespace
{

void close_quietly(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // The connection is dropped either way.
    socket.close(ignored);
}

} // namespace

ProxyClient::ProxyClient(net::any_io_executor const& ex, std::uint16_t engine_port)
    : executor_(ex)
    , endpoint_(net::ip::address_v4::loopback(), engine_port)
{
}

std::optional<net::ip::tcp::socket> ProxyClient::take_idle()
{
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    while (!idle_.empty())
    {
        // The most recently used connection first: the engine is the least likely to have closed it.
        auto idle = std::move(idle_.back());
        idle_.pop_back();
        if (now - idle.since < ProxyIdleLimit && idle.socket.is_open())
        {
            return std::move(idle.socket);
        }
        close_quietly(idle.socket);
    }
    return std::nullopt;
}

net::awaitable<core::Result<net::ip::tcp::socket>> ProxyClient::connect()
{
    net::ip::tcp::socket socket(executor_);
    auto [ec] = co_await socket.async_connect(endpoint_, use_nothrow);
    if (ec)
    {
        co_return core::fail(ec.message());
    }
    platform::set_tcp_keepalive(socket.native_handle(), ProxyIdleLimit);
    boost::system::error_code ignored;
    // Small writes (a request head) must not wait for Nagle's timer; failing to set it costs only speed.
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

void ProxyClient::give_back(net::ip::tcp::socket socket)
{
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(socket), std::chrono::steady_clock::now()});
}

std::size_t ProxyClient::idle_count()
{
    std::lock_guard lock(mutex_);
    return idle_.size();
}

net::awaitable<void> ProxyClient::close_idle_connections()
{
    net::steady_timer timer(executor_);
    for (;;)
    {
        timer.expires_after(std::chrono::seconds(5));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec)
        {
            co_return;
        }
        auto const now = std::chrono::steady_clock::now();
        std::deque<Idle> expired;
        {
            std::lock_guard lock(mutex_);
            while (!idle_.empty() && now - idle_.front().since >= ProxyIdleLimit)
            {
                expired.push_back(std::move(idle_.front()));
                idle_.pop_front();
            }
        }
        for (auto& idle : expired)
        {
            close_quietly(idle.socket);
        }
    }
}

} // namespace tillgrove::gate
