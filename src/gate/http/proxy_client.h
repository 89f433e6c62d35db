#pragma once

// The pooled plain-HTTP connections to the engine that phone requests are forwarded on. Loopback
// only and never through a proxy.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/result.h"
#include "core/clock.h"
#include "gate/http/engine_answer.h"

namespace tillgrove::gate
{

inline constexpr std::chrono::seconds ProxyIdleLimit{90};
// A pooled connection is handed out only this long before the end of the idle time the engine said it
// keeps it (Node's server says 5 s, and closes at 5 or 6 s by its version): a request written as the
// engine closes is lost to both.
inline constexpr std::chrono::seconds EngineKeepAliveMargin{1};
// How long a pooled connection waits before its watch is armed (see give_back): one taken again sooner,
// as under a steady flow of requests, costs the watch nothing.
inline constexpr std::chrono::milliseconds PoolWatchAfter{500};
inline constexpr std::size_t EngineReadSize = 16 * 1024;

// One connection to the engine with what its answers are read with. It is handed around by pointer:
// it stays the same object from its connect to its close, in the pool and out of it, so that
// forwarding a request neither allocates nor moves a socket, and coroutine frames stay small enough
// for Asio's recycled blocks.
struct EngineConnection
{
    EngineConnection(boost::asio::ip::tcp::socket socket_, std::size_t pool_);

    boost::asio::ip::tcp::socket socket;
    // The head of the request it carries.
    std::string request_head;
    // What was read of the engine's answer and not passed on yet; room for a small answer in one read.
    boost::beast::flat_buffer buffer;
    EngineAnswerParser parser;
    // The pool it goes back to: its context's.
    std::size_t pool;
    // Where the pool's watch peeks at a byte the engine sent; never read from.
    char peeked = 0;
};
using EngineConnectionPtr = std::unique_ptr<EngineConnection>;

// Closes an engine connection that is dropped, whatever state it is in.
void close_quietly(boost::asio::ip::tcp::socket& socket);

// The proxy_client of GateState. Thread-safe. There is one pool per context the gate serves phones on:
// a connection taken from its own context's pool finishes every step on the thread that runs it,
// without waking another. Each pool's lock is held only to take or give back a socket.
class ProxyClient
{
  public:
    // `contexts`: an executor of each context phone connections run on (at least one). `idle_limit`:
    // how long a pooled connection may wait for its next request before it is closed, on `clock`.
    ProxyClient(std::vector<boost::asio::any_io_executor> const& contexts,
                std::uint16_t engine_port,
                std::chrono::milliseconds idle_limit = ProxyIdleLimit,
                core::Clock& clock = core::system_clock());
    ProxyClient(ProxyClient const&) = delete;
    ProxyClient& operator=(ProxyClient const&) = delete;

    // An idle pooled connection of the caller's context, the most recently used first, or none. Its watch
    // (see give_back), if armed, is cancelled, and it is looked at once more without waiting: one the
    // engine has closed, reset or sent bytes on, or one idle past the limit or within
    // EngineKeepAliveMargin of the idle time the engine's last answer on it said it keeps it, is closed
    // here and the next one taken.
    // Should be called on the caller's context's thread, where the watch's completion runs.
    [[nodiscard]] EngineConnectionPtr take_idle(boost::asio::any_io_executor const& caller);

    // A new connection to the engine on the caller's context, its socket not connected yet, so that it
    // can be closed while it connects.
    [[nodiscard]] EngineConnectionPtr unconnected(boost::asio::any_io_executor const& caller);
    // Connects a connection made by unconnected(); the error is the system's own text.
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> connect(EngineConnection& connection);

    // Puts a connection whose last answer was read whole, with nothing left over in its buffer, back into
    // its context's pool, to be watched once idle for PoolWatchAfter: a peek at its next byte, which the
    // engine's close (it closes connections idle for 5 s), its reset or bytes it should not have sent
    // complete, takes it out of the pool and closes it as that happens (one that came before the watch
    // was armed completes it at once). The peek reads nothing, so a connection taken meanwhile loses no
    // byte. A pool that was without connections starts the task on its context that arms the watches and
    // closes connections once idle past the limit; it sleeps until the next of these is due and ends when
    // the pool is empty, so an idle gate does not wake.
    void give_back(EngineConnectionPtr connection);

  private:
    struct Idle
    {
        EngineConnectionPtr connection;
        std::chrono::steady_clock::time_point since;
        // How long it may be handed out after `since`.
        std::chrono::steady_clock::duration usable_for{};
        // Whether its watch is armed, and the ticket that names this stay in the pool to the watch, which
        // must not take the connection once it has been handed out, nor a later connection at the same
        // address.
        bool watched = false;
        std::uint64_t ticket = 0;
    };
    struct Pool
    {
        boost::asio::any_io_executor executor;
        boost::asio::execution_context* context;
        std::mutex mutex;
        // Oldest first.
        std::deque<Idle> idle;
        // Whether the task that arms watches and closes idle connections runs, and when it wakes next.
        bool closing = false;
        std::chrono::steady_clock::time_point wakes_at{};
        std::uint64_t next_ticket = 0;
        // The task's timer while it runs; used only on the pool's context.
        boost::asio::steady_timer* timer = nullptr;
    };

    // The index of the caller's pool.
    std::size_t pool_of(boost::asio::any_io_executor const& caller) const;
    boost::asio::awaitable<void> close_idle(Pool& pool);
    // Arms the watch of every connection pooled for PoolWatchAfter at `now`, and gives when the next one
    // is due (the time point's maximum for none); called with the pool's lock held.
    std::chrono::steady_clock::time_point watch_due(Pool& pool, std::chrono::steady_clock::time_point now);
    // Arms the watch of a pooled connection with `ticket`; called with the pool's lock held.
    void watch(Pool& pool, EngineConnection& connection, std::uint64_t ticket);
    // The watch's end: the connection still pooled under `ticket` is taken out and closed.
    void watched_stirred(Pool& pool, std::uint64_t ticket);

    boost::asio::ip::tcp::endpoint endpoint_;
    std::chrono::steady_clock::duration idle_limit_;
    core::Clock& clock_;
    // Fixed after construction, so it is read without a lock.
    std::vector<std::unique_ptr<Pool>> pools_;
};

} // namespace tillgrove::gate
