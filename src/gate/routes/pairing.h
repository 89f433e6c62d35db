#pragma once

// Phone pairing: the pairing code, the pending requests and the route "/__tillgrove/pair".

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"
#include "gate/pairing_state.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The largest pairing body read: the route takes no key and faces the internet, and a code and a name
// fit many times over.
inline constexpr std::uint64_t PairBodyLimit = 64 * 1024;

// The pairing route; the router calls it once the method is POST and the gate is not paused. Checks the
// code, lists the request as pending and waits (looking every 100 ms, up to pair_wait) for the user's
// decision; an allowed phone gets its new key. A phone that hangs up ends the wait: no key is issued
// for it, and its entry stays listed until the user decides it.
[[nodiscard]] boost::asio::awaitable<Answer> pairing_route(GateState& state, Exchange& exchange);

} // namespace tillgrove::gate
