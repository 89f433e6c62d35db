#pragma once

// The setup window's control API under "/__tillgrove/control/".

#include <boost/asio/awaitable.hpp>

#include "gate/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The control route; the router calls it for every path under "/__tillgrove/control/", whatever the
// method and the switches. It checks the control key itself.
[[nodiscard]] boost::asio::awaitable<Answer> control_route(GateState& state, Exchange& exchange);

} // namespace tillgrove::gate
