#include "gate/http/proxy_client.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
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
        if (idle.watched)
        {
            boost::system::error_code ignored;
            // Ends the watch; its completion finds the ticket gone and leaves the connection alone. A socket
            // that can't be cancelled is closed below or fails its request's write.
            socket.cancel(ignored);
        }
        // The engine's close may have arrived after the context last looked: the watch has not seen it yet.
        if (now - idle.since < idle.usable_for && socket.is_open() &&
            !platform::peer_gone_or_heard(socket.native_handle()))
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
    bool wake = false;
    {
        std::lock_guard lock(pool.mutex);
        auto const now = clock_.now();
        auto usable_for = idle_limit_;
        if (auto const engines = connection->parser.keep_alive_timeout())
        {
            usable_for = std::min<std::chrono::steady_clock::duration>(
                usable_for, std::max(*engines - EngineKeepAliveMargin, std::chrono::seconds(0)));
        }
        pool.idle.push_back(Idle{std::move(connection), now, usable_for});
        start_closing = !std::exchange(pool.closing, true);
        // The task sleeps past this one's watch only while every other connection's is armed: it is woken
        // once then, not for each connection given back while it has others to arm.
        wake = !start_closing && pool.wakes_at > now + PoolWatchAfter;
        if (wake)
        {
            pool.wakes_at = now + PoolWatchAfter;
        }
    }
    if (start_closing)
    {
        core::spawn_reported(pool.executor, close_idle(pool), "idle engine connections");
    }
    else if (wake)
    {
        net::post(pool.executor,
                  [&pool]
                  {
                      if (pool.timer != nullptr)
                      {
                          pool.timer->cancel();
                      }
                  });
    }
}

std::chrono::steady_clock::time_point ProxyClient::watch_due(Pool& pool, std::chrono::steady_clock::time_point now)
{
    auto due = std::chrono::steady_clock::time_point::max();
    // Given back in time order and armed in it: the connections not watched yet are the newest.
    for (auto it = pool.idle.rbegin(); it != pool.idle.rend() && !it->watched; ++it)
    {
        if (now - it->since < PoolWatchAfter)
        {
            due = it->since + PoolWatchAfter;
            continue;
        }
        it->watched = true;
        it->ticket = pool.next_ticket++;
        // Armed under the lock, so that its completion finds the connection pooled.
        watch(pool, *it->connection, it->ticket);
    }
    return due;
}

void ProxyClient::watch(Pool& pool, EngineConnection& connection, std::uint64_t ticket)
{
    // A peek reads nothing: bytes the engine sent stay in the socket for whoever looks. It is tried at once,
    // so a close that came before it completes it then.
    connection.socket.async_receive(net::buffer(&connection.peeked, 1),
                                    net::socket_base::message_peek,
                                    net::bind_executor(pool.executor,
                                                       [this, &pool, ticket](boost::system::error_code ec, std::size_t)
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
        auto const at = std::find_if(pool.idle.begin(),
                                     pool.idle.end(),
                                     [ticket](Idle const& idle) { return idle.watched && idle.ticket == ticket; });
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
    pool.timer = &timer;
    // The timer is the pool's to wake only while this frame lives.
    struct Forget
    {
        Pool& pool;
        ~Forget() { pool.timer = nullptr; }
    } forget{pool};
    for (;;)
    {
        std::chrono::steady_clock::time_point due;
        auto const looked = clock_.now();
        {
            std::lock_guard lock(pool.mutex);
            if (pool.idle.empty())
            {
                // The next connection given back starts the task again.
                pool.closing = false;
                break;
            }
            due = std::min(pool.idle.front().since + idle_limit_, watch_due(pool, looked));
            pool.wakes_at = due;
        }
        // The timer keeps the system's time, which the clock need not: it waits what the clock says is left.
        timer.expires_after(due - looked);
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec == net::error::operation_aborted)
        {
            // Woken by give_back: a connection's watch is due sooner.
            continue;
        }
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
