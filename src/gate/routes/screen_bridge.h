#pragma once

// The screen's WebSocket bridge: the phone's WebSocket on one side, the VNC server's TCP connection on
// 127.0.0.1 on the other, registered under the phone so a pause or a removal cuts it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// Takes the connection of a "/__screen/websockify" request and starts its bridge to the VNC server on
// the connection's executor. None when the connection was taken (the bridge answers on it, or it is
// closed because the phone was removed or the gate paused since the router's checks); a refusal when
// the request carries no WebSocket key.
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>>
screen_websocket_accept(GateState& state, Exchange& exchange, std::string const& phone_id);

// Whether a "sec-websocket-protocol" value selects "binary": visible ASCII and tabs only, one item of
// its comma-separated list equal to "binary" once spaces and tabs are trimmed.
[[nodiscard]] bool selects_binary(std::optional<std::string_view> protocols);

// The "sec-websocket-accept" value for a key exactly as received (28 characters).
[[nodiscard]] std::string websocket_accept_value(std::string_view key);

} // namespace tillgrove::gate
