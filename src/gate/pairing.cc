#include "gate/pairing.h"

#include "gate/exchange.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

boost::asio::awaitable<Answer> pairing_route(GateState& /*state*/, Exchange& /*exchange*/)
{
    // TODO(issue 5): check the code, wait for the user's decision and issue the phone's key.
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
