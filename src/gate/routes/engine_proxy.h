#pragma once

// The engine route: a paired phone's request forwarded to the engine with the phone's key taken out and
// the engine's token put in; the engine's answer relayed as it streams; an accepted upgrade joined to
// the phone by a byte bridge registered under the phone.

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

// Runs after the router's key and pause checks, which saw `answer_withdrawals` (GateState) before them. None
// when the answer went out on the connection (streamed, or the 101 of a bridge). An answer that comes
// after the phone was removed or the gate paused is not delivered: the phone gets the refusal it would
// get now, and an upgrade is closed on both sides.
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>>
engine_route(GateState& state, Exchange& exchange, std::string const& phone_id, std::uint64_t answer_withdrawals);

// The target forwarded to the engine: the path ("/" when empty) and, when the phone's target has a
// query (even an empty one), "?" and its segments with every token segment replaced.
// A query segment whose name is the key's (is_key_name), with or without a value, becomes
// "token=<encoded token>".
[[nodiscard]] std::string forwarded_target(std::string_view phone_target, std::string_view engine_token);
// The same appended to `out`.
void append_forwarded_target(std::string& out, std::string_view phone_target, std::string_view engine_token);

} // namespace tillgrove::gate
