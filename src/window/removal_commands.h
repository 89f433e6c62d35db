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
// The removal dialog's text by what became of the program itself: an installed one is removed with the
// rest; a copy run where it was built stays.
inline constexpr char const* RemovedText =
    "Tillgrove's services, address and data are removed from this computer, and so is the app.";
inline constexpr char const* RemovedAppKeptText = "Tillgrove's services, address and data are removed from this "
                                                  "computer. This copy of the app was never installed, so it "
                                                  "stays where it is.";
inline constexpr char const* RemovedAppFailedPrefix =
    "Tillgrove's services, address and data are removed from this computer, but the app couldn't be removed: ";

// Each report line of the uninstall, sent to the page as soon as its step has ended.
inline constexpr char const* UninstallProgressEvent = "uninstall-progress";

// Removes the services, the address, the gate's and engine's files and secrets (the report is
// dropped), deletes "platform-token" (the device stays signed in at the platform, "agent-api-key"
// stays), empties the setup state and saves it, then refreshes the tray. Answers null, or the save's
// error text (the state in memory is empty all the same, and the tray is not refreshed).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> start_over(App& app,
                                                                              services::RemovalTiming timing = {});

// Marks `app.uninstalling`, then runs the whole uninstall, sending each report line as
// UninstallProgressEvent the moment its step ends, then removes this program when it is an installed
// one (the report's last line), as the command line's uninstall does. The data folder is moved aside
// and deleted by a process of its own (FolderDeletion::InBackground), which goes on after the window
// application has ended. Shows the removal dialog without waiting for the user and answers the report
// lines as a JSON array. Once the user has closed the dialog the window application ends with exit
// code 0, so nothing of the removed set-up is shown again. Never fails; never writes the setup state.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> uninstall(App& app,
                                                                             services::RemovalTiming timing = {});

// Starts deleting, each in a process of its own, the folders that earlier deletions of the data folder
// left beside it (services::deletion_folders): an uninstall cut short or a deletion that failed. The
// listing runs on the blocking pool.
[[nodiscard]] boost::asio::awaitable<void> delete_leftover_folders(App& app);

} // namespace tillgrove::window
