#pragma once

// The window commands of the "Stay reachable" and "Remote screen" steps: awake_status, awake_set,
// screen_check and screen_skip.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

// {"engine", "connector", "gate", "login_item", "keep_awake"}: the three services as the supervisor
// reports them, the login item, and the gate's keep_awake switch (true when the gate can't tell).
// Once the services run and the login item is on, adds "awake" and saves, on every such call; a failed
// save answers its text.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> awake_status(App& app);

// Turns keeping the computer awake on or off at the gate.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> awake_set(App& app, bool on);

// Probes the VNC server on services::VncPort; when it answers, adds "screen" and saves, and answers true.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> screen_check(App& app);

// Adds "screen-skipped" and saves.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> screen_skip(App& app);

} // namespace tillgrove::window
