#include "gate/control_api.h"

#include "gate/exchange.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

boost::asio::awaitable<Answer> control_route(GateState& /*state*/, Exchange& /*exchange*/)
{
    // TODO(issue 5): the control key check, then status, code, pairing decisions, settings and phone
    // removal.
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
