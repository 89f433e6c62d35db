#pragma once

// The byte bridge between an upgraded phone connection and its peer (the engine's WebSocket, the VNC
// server): 8 KiB per direction, half-closes passed on, registered under the phone so that pausing the
// gate or removing the phone cuts it.

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "gate/http/connection_slot.h"
#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{

struct GateState;

// One end of a bridge: its socket, the bytes already read from it that belong to the other side, and
// for the phone's end its place among the gate's open connections.
struct BridgeEnd
{
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer leftover;
    ConnectionSlot slot;
};

// Registers a bridge task under the phone and starts it on `executor` (the connection's own, which the
// caller runs on): it first writes `greeting` to the phone (the upgrade answer; may be empty), then the
// leftovers, then copies bytes both ways until both directions have ended or the first error. Errors
// are dropped; an abort closes both sockets without a WebSocket close. With the watch of the phone's
// context given, a write to either side that moves no byte for WriteDeadline ends the bridge, and so
// does a peer that has not ended its side shortly after the phone's side ended. When the
// phone has been removed or the gate paused meanwhile, both sockets are closed at once instead and the
// answer is false.
[[nodiscard]] bool start_bridge(GateState& state,
                                std::string_view phone_id,
                                boost::asio::any_io_executor const& executor,
                                BridgeEnd phone,
                                BridgeEnd peer,
                                std::string greeting,
                                ConnectionWatch* watch = nullptr);

} // namespace tillgrove::gate
