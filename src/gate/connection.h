#pragma once

// Serving the gate's connections: HTTP/1.x with keep-alive and upgrades, one coroutine per connection
// on its own strand, without timers (no limit on reading a head or on idle connections).

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"

namespace tillgrove::gate
{

struct GateState;

// Serves requests on one connection until it closes, fails or is taken over by a bridge.
[[nodiscard]] boost::asio::awaitable<void> serve_connection(std::shared_ptr<GateState> state,
                                                            boost::asio::ip::tcp::socket socket);

// Accepts connections and serves each in a task of its own, in parallel and without a limit on their
// number. Ends only when accepting fails, with the system's own text.
[[nodiscard]] boost::asio::awaitable<core::Error> accept_loop(std::shared_ptr<GateState> state,
                                                              boost::asio::ip::tcp::acceptor& acceptor);

} // namespace tillgrove::gate
