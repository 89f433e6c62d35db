#pragma once

// The window's side of the parts installer: the install step's command and the refresh that brings
// an existing installation up to a new manifest at start.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "services/installer.h"
#include "window/app.h"

namespace tillgrove::window
{

// Installs what is outdated in the app's manifest, sending each report at once as the event
// "install-progress" with {"part", "message"}. Fails with the install's sentence.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> install_parts_reporting(App& app);

// The window command "parts_install": installs what is outdated, reporting progress, then records the
// step "install" and saves state.json (also when the step was already there). Answers null, the
// install's sentence (nothing recorded), or the save's system text (the step stays in memory).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> parts_install(App& app);

// The window command "parts_installed": the parts installed at the versions of the app's manifest, by
// name in the manifest's order ("node", "connector", "git" where the manifest has it, "engine",
// "viewer"), probed on the blocking pool. Never fails: a part that can't be probed is not in the list.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> parts_installed(App& app);

// The start-up task: when the install step is done and a part is outdated, installs silently; on
// success asks the supervisor to restart the engine, the gate and the connector (when this computer
// is registered), on failure clears App::parts_current. Never writes State; never fails.
[[nodiscard]] boost::asio::awaitable<void> refresh_parts_on_start(App& app);

} // namespace tillgrove::window
