#pragma once

// Serving the gate's connections: HTTP/1.x with keep-alive and upgrades, one coroutine per connection.
// Each connection stays on one context, and every context is run by one thread: a connection's tasks
// (a bridge's two directions among them) never run at the same time, and other threads reach them
// only by posting there.
//
// Its limits and the choice of the connection closed to make room are the watch's
// (connection_watch.h).

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "gate/http/connection_slot.h"
#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{

struct Serving;

// Serves requests on one connection, each answered by the handler of `serving`, until the connection
// closes, fails, passes a deadline of `watch` (its context's) or is taken over by a bridge.
[[nodiscard]] boost::asio::awaitable<void> serve_connection(std::shared_ptr<Serving> serving,
                                                            boost::asio::ip::tcp::socket socket,
                                                            ConnectionSlot slot,
                                                            ConnectionWatch& watch);

// A context that serves fewer connections than this takes the next one before a context that serves
// none: a thread woken for a single request at a time spends more on waking up than on the request.
inline constexpr std::size_t ConnectionsBeforeSpreading = 4;

// The context a new connection goes to, from how many connections each serves now: the first that
// serves fewer than ConnectionsBeforeSpreading, else the one that serves the fewest (the first of them).
[[nodiscard]] std::size_t context_for_new_connection(std::span<std::atomic<std::size_t> const> serving);

// Starts the deadline checks on every context of `serving`, then accepts connections and serves each in
// a task of its own, in parallel, spread over the contexts by context_for_new_connection. At the cap, a
// new connection closes the oldest unproven one of the context that has the most; with none, the new
// connection is closed at once. A new connection in the reserved descriptors is closed, and like a
// failure to accept for want of descriptors it closes the oldest unproven connection, so that the
// next one finds a descriptor. Errors of the moment (out of descriptors or memory, a connection
// aborted before it was taken) are waited out with a short pause. Ends only when accepting fails
// otherwise, with the system's own text.
[[nodiscard]] boost::asio::awaitable<base::Error> accept_loop(std::shared_ptr<Serving> serving,
                                                              boost::asio::ip::tcp::acceptor& acceptor);

} // namespace tillgrove::gate
