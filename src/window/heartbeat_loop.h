#pragma once

// The window application's heartbeat loop: every 5 s it makes sure a supervisor runs while services are
// planned, then refreshes the tray; about once a minute it first checks the installed parts.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/data_dir.h"
#include "services/parts.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr std::chrono::seconds HeartbeatPeriod{5};
// The parts check runs on the cycles that are multiples of this, the first one included.
inline constexpr std::uint64_t PartsCheckEvery = 12;

// True when every installed part is the version `manifest` names. Blocks: it starts the parts' version
// probes, where `probes` holds no answer for the program's file as it is now.
[[nodiscard]] bool
check_parts_current(core::DataDir const& data, services::Parts const& manifest, services::VersionProbes& probes);

// Runs until its executor stops. Each cycle: on every PartsCheckEvery-th cycle (the first included)
// the parts check on `app.blocking`, stored in `app.parts_current` (true when the check fails to
// complete); then a supervisor start when services are planned and none is alive (only when
// `app.services` is the supervisor's service manager); then `app.refresh_tray`. The version probes'
// answers and the gate client are kept across cycles. The next cycle starts at next_turn
// (window/turns.h) from the end of the last one: on the whole second nearest to `period`
// (HeartbeatPeriod; tests shorten it) after it, where a pass of the pairing watch also starts. A
// supervisor that cannot be started is tried again on the next cycle.
boost::asio::awaitable<void> heartbeat_loop(App& app, std::chrono::milliseconds period = HeartbeatPeriod);

} // namespace tillgrove::window
