#pragma once

// The window commands that take this computer's set-up apart: start_over (back to the first step,
// the installed parts kept) and uninstall (everything the program installed). The page asks the user
// to confirm before it calls either.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "services/removal.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* RemovedTitle = "Tillgrove removed";
inline constexpr char const* RemovedText =
    "Tillgrove's services, address and data are removed from this computer. To remove the app too, "
    "run tillgrove uninstall in a terminal.";

// Removes the services, the address, the gate's and engine's files and secrets (the report is
// dropped), deletes "platform-token" (the device stays signed in at the platform, "agent-api-key"
// stays), empties the setup state and saves it, then refreshes the tray. Answers null, or the save's
// error text (the state in memory is empty all the same, and the tray is not refreshed).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> start_over(App& app,
                                                                              services::RemovalTiming timing = {});

// Runs the whole uninstall, shows RemovedTitle/RemovedText without waiting for the user, and answers
// the report lines as a JSON array. Never fails; never writes the setup state nor refreshes the tray.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> uninstall(App& app,
                                                                             services::RemovalTiming timing = {});

} // namespace tillgrove::window
