#pragma once

// Serving the gate's connections: HTTP/1.x with keep-alive and upgrades, one coroutine per connection,
// without timers (no limit on reading a head or on idle connections). Each connection stays on one
// context, and every context is run by one thread: a connection's tasks (a bridge's two directions
// among them) never run at the same time, and other threads reach them only by posting there.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"

namespace tillgrove::gate
{

struct GateState;

// Serves requests on one connection until it closes, fails or is taken over by a bridge.
[[nodiscard]] boost::asio::awaitable<void> serve_connection(std::shared_ptr<GateState> state,
                                                            boost::asio::ip::tcp::socket socket);

// A context that serves fewer connections than this takes the next one before a context that serves
// none: a thread woken for a single request at a time spends more on waking up than on the request.
inline constexpr std::size_t ConnectionsBeforeSpreading = 4;

// The context a new connection goes to, from how many connections each serves now: the first that
// serves fewer than ConnectionsBeforeSpreading, else the one that serves the fewest (the first of them).
[[nodiscard]] std::size_t context_for_new_connection(std::span<std::atomic<std::size_t> const> serving);

// Accepts connections and serves each in a task of its own, in parallel and without a limit on their
// number, spread over the gate's contexts by context_for_new_connection. Ends only when accepting
// fails, with the system's own text.
[[nodiscard]] boost::asio::awaitable<core::Error> accept_loop(std::shared_ptr<GateState> state,
                                                              boost::asio::ip::tcp::acceptor& acceptor);

} // namespace tillgrove::gate
