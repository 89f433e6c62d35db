#include "gate/screen.h"

#include "gate/exchange.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

boost::asio::awaitable<std::optional<Answer>>
screen_route(GateState& /*state*/, Exchange& /*exchange*/, std::string const& /*phone_id*/)
{
    // TODO(remote screen issue): the page, status, noVNC files and the VNC WebSocket bridge.
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
