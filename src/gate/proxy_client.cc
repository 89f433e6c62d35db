/*
 * Keeps one pool of idle loopback connections to the engine for each executor context the client
 * was built with, so a request reuses a socket made on its own context. take_idle hands out the
 * newest still-fresh connection of the caller's context and closes the stale ones it passes over.
 * connect opens a new connection when none is left, and give_back returns a socket stamped with
 * the time it went idle. start_closing_idle spawns one close_idle loop per pool, which sweeps out
 * connections idle for ProxyIdleLimit or longer. Each pool's mutex guards only that pool's idle
 * list.
 */
#include "gate/proxy_client.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.h"
#include "platform/net.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
using core::use_nothrow;

namespace
{

net::execution_context& context_of(net::any_io_executor const& executor)
{
    return net::query(executor, net::execution::context);
}

void close_quietly(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // The connection is dropped either way.
    socket.close(ignored);
}

} // namespace

EngineConnection::EngineConnection(net::ip::tcp::socket socket_)
    : socket(std::move(socket_))
{
    buffer.reserve(EngineReadSize);
}

ProxyClient::ProxyClient(std::vector<net::any_io_executor> const& contexts, std::uint16_t engine_port)
    : endpoint_(net::ip::address_v4::loopback(), engine_port)
{
    for (auto const& executor : contexts)
    {
        auto pool = std::make_unique<Pool>();
        pool->executor = executor;
        pools_.push_back(std::move(pool));
    }
}

ProxyClient::Pool& ProxyClient::pool_of(net::execution_context& context)
{
    for (auto& pool : pools_)
    {
        // Pools are matched by the address of the execution context, not by executor equality, so
        // any executor of one context reaches the same pool.
        if (&context_of(pool->executor) == &context)
        {
            return *pool;
        }
    }
    // A context the gate was not started with (only tests do that): the first pool serves it, and its
    // sockets still belong to the context they were made on.
    return *pools_.front();
}

std::optional<EngineConnection> ProxyClient::take_idle(net::any_io_executor const& caller)
{
    auto& context = context_of(caller);
    auto& pool = pool_of(context);
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(pool.mutex);
    // The most recently used connection first: the engine is the least likely to have closed it.
    for (auto it = pool.idle.end(); it != pool.idle.begin();)
    {
        --it;
        // In the fallback pool, sockets of several contexts sit side by side. One made on another
        // context stays in the list, because it may only be used on that context.
        if (&context_of(it->connection.socket.get_executor()) != &context)
        {
            continue;
        }
        // Each matching entry leaves the list whether or not it is handed out. One that has been
        // idle for 90 s or more, or is already closed, is closed here, and the search moves on to
        // the next older entry.
        auto idle = std::move(*it);
        it = pool.idle.erase(it);
        if (now - idle.since < ProxyIdleLimit && idle.connection.socket.is_open())
        {
            return std::move(idle.connection);
        }
        close_quietly(idle.connection.socket);
    }
    return std::nullopt;
}

net::awaitable<core::Result<EngineConnection>> ProxyClient::connect(net::any_io_executor const& caller)
{
    net::ip::tcp::socket socket(caller);
    // A failed connect, for example when nothing listens on the engine port, becomes the system's
    // message, and the socket is dropped along with it.
    auto [ec] = co_await socket.async_connect(endpoint_, use_nothrow);
    if (ec)
    {
        co_return core::fail(ec.message());
    }
    platform::set_tcp_keepalive(socket.native_handle(), ProxyIdleLimit);
    boost::system::error_code ignored;
    // Small writes (a request head) must not wait for Nagle's timer; failing to set it costs only speed.
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    co_return EngineConnection(std::move(socket));
}

void ProxyClient::give_back(EngineConnection connection)
{
    // The socket goes back to the pool of its own context, whichever thread returns it. The
    // timestamp starts its 90 s idle allowance.
    auto& pool = pool_of(context_of(connection.socket.get_executor()));
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
}

std::size_t ProxyClient::idle_count()
{
    std::size_t count = 0;
    for (auto& pool : pools_)
    {
        std::lock_guard lock(pool->mutex);
        count += pool->idle.size();
    }
    return count;
}

void ProxyClient::start_closing_idle()
{
    for (auto& pool : pools_)
    {
        core::spawn_reported(pool->executor, close_idle(*pool), "idle engine connections");
    }
}

net::awaitable<void> ProxyClient::close_idle(Pool& pool)
{
    net::steady_timer timer(pool.executor);
    for (;;)
    {
        // The sweep runs every 5 s, so a connection can stay pooled for up to about 95 s before
        // this loop closes it, although take_idle already refuses it from 90 s on.
        timer.expires_after(std::chrono::seconds(5));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        // A cancelled wait ends the loop.
        if (ec)
        {
            co_return;
        }
        auto const now = std::chrono::steady_clock::now();
        // Expired sockets are moved out under the lock and closed only after the lock is released,
        // so closing never holds up take_idle or give_back.
        std::deque<Idle> expired;
        {
            std::lock_guard lock(pool.mutex);
            std::erase_if(pool.idle,
                          [&](Idle& idle)
                          {
                              if (now - idle.since < ProxyIdleLimit)
                              {
                                  return false;
                              }
                              expired.push_back(std::move(idle));
                              return true;
                          });
        }
        for (auto& idle : expired)
        {
            close_quietly(idle.connection.socket);
        }
    }
}

} // namespace tillgrove::gate
