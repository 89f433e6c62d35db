#pragma once

// Phone pairing: the pairing code, the pending requests and the route "/__tillgrove/pair".

#include <boost/asio/awaitable.hpp>

#include "gate/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The pairing_state of GateState, behind its own lock, which is never held with another.
// TODO(issue 5): the pending list, the code, its expiry and the failure count.
struct PairingState
{
};

// The pairing route; the router calls it once the method is POST and the gate is not paused.
[[nodiscard]] boost::asio::awaitable<Answer> pairing_route(GateState& state, Exchange& exchange);

} // namespace tillgrove::gate
