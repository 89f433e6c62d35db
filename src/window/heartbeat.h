#pragma once

// The window application's heartbeat: every 5 s it makes sure a supervisor runs while services are
// planned, then refreshes the tray.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "window/app.h"

namespace tillgrove::window
{

inline constexpr std::chrono::seconds HeartbeatPeriod{5};

// Runs until its executor stops. A supervisor that cannot be started is tried again on the next
// cycle. `app.services` must be the supervisor's service manager; any other does nothing here.
boost::asio::awaitable<void> heartbeat_loop(App& app);

} // namespace tillgrove::window
