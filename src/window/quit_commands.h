#pragma once

// The window's own way out for a desktop whose panel shows no tray icons (Debian's GNOME): whether a
// panel shows the tray now, and quit, which does what the tray's Quit does.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

// Answers true while a desktop panel shows the tray icon, false otherwise (also without a window
// shell). The shell sends each change to the page as the event "tray-shown" with the new value.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> tray_shown(App& app);

// Ends the window application with exit code 0; the supervisor and its services keep running. Answers
// null, which the page may not live to receive.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> quit(App& app);

} // namespace tillgrove::window
