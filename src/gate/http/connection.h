#pragma once

// Serving the gate's connections: HTTP/1.x with keep-alive and upgrades, one coroutine per connection.
// Each connection stays on one context, and every context is run by one thread: a connection's tasks
// (a bridge's two directions among them) never run at the same time, and other threads reach them
// only by posting there.
//
// Its limits and the choice of the connection closed to make room are the watch's
// (connection_watch.h).

#include <cstddef>
#include <memory>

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

// Starts the deadline checks of every context of `serving`; once, before the first connection.
void start_deadline_checks(std::shared_ptr<Serving> const& serving);

// Accepts the connections of `listener`, which belongs to context number `context` of `serving`, and
// serves each in a task of its own on that context: a connection's socket is made on the thread that
// alone uses it, and never crosses to another. At the cap, a new connection has room made for it (see
// make_room); with none to make, it is closed at once. A new connection in the reserved descriptors is
// closed, and like a failure to accept for want of descriptors it makes room, so that the next one
// finds a descriptor. Errors of the moment (out of descriptors or memory, a connection aborted before
// it was taken) are waited out with a short pause. Ends only when accepting fails otherwise, with the
// system's own text.
[[nodiscard]] boost::asio::awaitable<base::Error>
accept_loop(std::shared_ptr<Serving> serving, std::size_t context, boost::asio::ip::tcp::acceptor& listener);

} // namespace tillgrove::gate
