#pragma once

// The remote screen under "/__screen": the page, the VNC server's status, the noVNC viewer's files
// (screen_files.h) and the WebSocket bridge to the VNC server on 127.0.0.1 (screen_bridge.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The screen route; the router calls it once the phone's key and the pause were checked. None when
// the route answered on the connection itself (the WebSocket upgrade, whose bridge is then registered
// under `phone_id`).
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>>
screen_route(GateState& state, Exchange& exchange, std::string const& phone_id);

// The page document built into the program.
[[nodiscard]] std::string_view screen_page_document();

} // namespace tillgrove::gate
