#pragma once

// The remote screen under "/__screen": the page, the noVNC files and the VNC bridge.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gate/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The screen route; the router calls it once the phone's key and the pause were checked. None when
// the route answered on the connection itself (an upgrade).
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>>
screen_route(GateState& state, Exchange& exchange, std::string const& phone_id);

} // namespace tillgrove::gate
