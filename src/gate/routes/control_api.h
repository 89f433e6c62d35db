#pragma once

// The setup window's control API under "/__tillgrove/control/".

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The largest body the control API reads: its bodies are a few switches.
inline constexpr std::uint64_t ControlBodyLimit = 64 * 1024;

// True when the first x-tillgrove-control value (none when absent) is plain text (visible ASCII and
// tab) and equals the non-empty control key byte for byte. The comparison takes the same time wherever
// the texts differ.
[[nodiscard]] bool control_key_matches(std::optional<std::string_view> presented, std::string_view control_key);

// The control route; the router calls it for every path under "/__tillgrove/control/", whatever the
// method and the switches. It checks the control key itself.
[[nodiscard]] boost::asio::awaitable<Answer> control_route(GateState& state, Exchange& exchange);

} // namespace tillgrove::gate
