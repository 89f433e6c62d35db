#include "gate/engine_proxy.h"

#include "gate/exchange.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

boost::asio::awaitable<std::optional<Answer>>
engine_route(GateState& /*state*/, Exchange& /*exchange*/, std::string const& /*phone_id*/)
{
    // TODO(issue 6): sign in to the engine and forward.
    co_return refuse(Refusal::Engine, "The engine didn't answer: forwarding is not built yet");
}

} // namespace tillgrove::gate
