#include "gate/http/proxy_client.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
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

} // namespace

void close_quietly(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // The connection is dropped either way.
    socket.close(ignored);
}

EngineConnection::EngineConnection(net::ip::tcp::socket socket_, std::size_t pool_)
    : socket(std::move(socket_))
    , pool(pool_)
{
    buffer.reserve(EngineReadSize);
}

ProxyClient::ProxyClient(std::vector<net::any_io_executor> const& contexts,
                         std::uint16_t engine_port,
                         std::chrono::milliseconds idle_limit,
                         core::Clock& clock)
    : endpoint_(net::ip::address_v4::loopback(), engine_port)
    , idle_limit_(idle_limit)
    , clock_(clock)
{
    for (auto const& executor : contexts)
    {
        auto pool = std::make_unique<Pool>();
        pool->executor = executor;
        pool->context = &context_of(executor);
        pools_.push_back(std::move(pool));
    }
}

std::size_t ProxyClient::pool_of(net::any_io_executor const& caller) const
{
    auto const* context = &context_of(caller);
    for (std::size_t i = 0; i < pools_.size(); ++i)
    {
        if (pools_[i]->context == context)
        {
            return i;
        }
    }
    // Not one of the gate's contexts: the first pool serves it. A connection used from another
    // context still works, only with each step handed over to its own context's thread.
    return 0;
}

EngineConnectionPtr ProxyClient::take_idle(net::any_io_executor const& caller)
{
    auto& pool = *pools_[pool_of(caller)];
    auto const now = clock_.now();
    for (;;)
    {
        Idle idle;
        {
            std::lock_guard lock(pool.mutex);
            if (pool.idle.empty())
            {
                return nullptr;
            }
            // The most recently used connection first: the engine is the least likely to have closed it.
            idle = std::move(pool.idle.back());
            pool.idle.pop_back();
        }
        auto& socket = idle.connection->socket;
        boost::system::error_code ignored;
        // Ends the watch; its completion finds the ticket gone and leaves the connection alone. A socket
        // that can't be cancelled is closed below or fails its request's write.
        socket.cancel(ignored);
        // The engine's close may have arrived after the context last looked: the watch has not seen it yet.
        if (now - idle.since < idle_limit_ && socket.is_open() && !platform::peer_gone_or_heard(socket.native_handle()))
        {
            return std::move(idle.connection);
        }
        close_quietly(socket);
    }
}

EngineConnectionPtr ProxyClient::unconnected(net::any_io_executor const& caller)
{
    return std::make_unique<EngineConnection>(net::ip::tcp::socket(caller), pool_of(caller));
}

net::awaitable<base::Result<void>> ProxyClient::connect(EngineConnection& connection)
{
    auto& socket = connection.socket;
    auto [ec] = co_await socket.async_connect(endpoint_, use_nothrow);
    if (ec)
    {
        co_return base::fail(ec.message());
    }
    platform::set_tcp_keepalive(socket.native_handle(), ProxyIdleLimit);
    boost::system::error_code ignored;
    // Small writes (a request head) must not wait for Nagle's timer; failing to set it costs only speed.
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    co_return base::Result<void>{};
}

void ProxyClient::give_back(EngineConnectionPtr connection)
{
    auto& pool = *pools_[connection->pool];
    bool start_closing = false;
    {
        std::lock_guard lock(pool.mutex);
        auto const ticket = pool.next_ticket++;
        // Armed before the lock is let go, so that its completion finds the connection pooled.
        watch(pool, *connection, ticket);
        pool.idle.push_back(Idle{std::move(connection), clock_.now(), ticket});
        start_closing = !std::exchange(pool.closing, true);
    }
    if (start_closing)
    {
        core::spawn_reported(pool.executor, close_idle(pool), "idle engine connections");
    }
}

void ProxyClient::watch(Pool& pool, EngineConnection& connection, std::uint64_t ticket)
{
    // A wait reads nothing: bytes the engine sent stay in the socket for whoever looks. The socket is
    // registered afresh as it starts, so a close that arrived before it completes it too.
    connection.socket.async_wait(net::socket_base::wait_read,
                                 net::bind_executor(pool.executor,
                                                    [this, &pool, ticket](boost::system::error_code ec)
                                                    {
                                                        // Cancelled as the connection was taken or closed.
                                                        if (ec != net::error::operation_aborted)
                                                        {
                                                            watched_stirred(pool, ticket);
                                                        }
                                                    }));
}

void ProxyClient::watched_stirred(Pool& pool, std::uint64_t ticket)
{
    EngineConnectionPtr stirred;
    {
        std::lock_guard lock(pool.mutex);
        auto const at = std::find_if(
            pool.idle.begin(), pool.idle.end(), [ticket](Idle const& idle) { return idle.ticket == ticket; });
        if (at == pool.idle.end())
        {
            // Taken meanwhile: its request owns it now.
            return;
        }
        stirred = std::move(at->connection);
        pool.idle.erase(at);
    }
    close_quietly(stirred->socket);
}

net::awaitable<void> ProxyClient::close_idle(Pool& pool)
{
    net::steady_timer timer(pool.executor);
    for (;;)
    {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lock(pool.mutex);
            if (pool.idle.empty())
            {
                // The next connection given back starts the task again.
                pool.closing = false;
                break;
            }
            due = pool.idle.front().since + idle_limit_;
        }
        // The timer keeps the system's time, which the clock need not: it waits what the clock says is left.
        timer.expires_after(due - clock_.now());
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec)
        {
            co_return;
        }
        auto const now = clock_.now();
        std::deque<Idle> expired;
        {
            std::lock_guard lock(pool.mutex);
            while (!pool.idle.empty() && now - pool.idle.front().since >= idle_limit_)
            {
                expired.push_back(std::move(pool.idle.front()));
                pool.idle.pop_front();
            }
        }
        for (auto& idle : expired)
        {
            close_quietly(idle.connection->socket);
        }
    }
}

} // namespace tillgrove::gate
