#pragma once

// Keeps the tray current: a new model from the gate's answer, the services, the setup state and the
// parts flag; the tray's menu, image and tooltip change only when the model differs from the one
// shown last.

#include <boost/asio/awaitable.hpp>

#include "window/app.h"
#include "window/gate_records.h"
#include "window/tray_menu.h"

namespace tillgrove::window
{

// What the tray reads of the gate's status answer.
[[nodiscard]] TrayGateStatus tray_status(GateStatus const& status);

// Builds the model from a copy of the state, the gate's status (none without a gate port or control
// key, or when the gate does not answer), `app.services`, the clock and `app.parts_current`; when it
// differs from `app.tray_shown` sets the tray's menu, image and tooltip through `app.desktop` and
// stores it (also when there is no desktop). Asks the gate through `gate`, the caller's kept client,
// or without one through a client of its own. Holds no lock while it waits for the gate. Never fails.
boost::asio::awaitable<void> refresh_tray(App& app, TaskGateClient* gate = nullptr);

} // namespace tillgrove::window
