#pragma once

// The gate's request router: picks the route from the path (byte for byte, the query ignored; the
// blocked engine routes as the engine reads the path) and applies that route's access rules in their
// fixed order. It never fails: every outcome is an answer.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"
#include "gate/http/exchange.h"

namespace tillgrove::gate
{

struct GateState;

enum class Route
{
    Blocked, // "/api/auth/login" or "/api/auth/register" as the engine reads the path: 403 whatever else
    Health,  // exactly "/__tillgrove/health"
    Pair,    // exactly "/__tillgrove/pair"
    Control, // starts with "/__tillgrove/control/"
    Screen,  // exactly "/__screen" or starts with "/__screen/"
    Engine,  // everything else
};

[[nodiscard]] Route match_route(std::string_view path);

// A path as the engine matches it against its routes: percent-escapes decoded, letters in lower case,
// dot segments resolved and empty segments (trailing slashes among them) dropped ("/" stays).
[[nodiscard]] std::string engine_route_path(std::string_view path);

// The id of the paired phone whose key the request carries, or none (see key_candidate). Takes the
// phone lock itself; a last_seen due for writing wakes the state's RecordSaver.
[[nodiscard]] std::optional<std::string>
authenticate_phone(GateState& state, RequestHead const& head, KeyMemo* memo = nullptr);

// A request target the router takes: no fragment (refused with 400 "target" before any route).
[[nodiscard]] bool origin_form_target(std::string_view target);

// Answers one request. None when the route answered on the connection itself (a streamed answer or an
// upgrade; see Exchange).
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>> route_request(GateState& state, Exchange& exchange);

} // namespace tillgrove::gate
