#pragma once

// The window commands that send the user out of the setup window: open_help opens a setup step's
// help page on the platform's web site, open_settings a system settings pane by its URL.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* UnknownHelpPage = "Unknown help page.";
inline constexpr char const* NoDesktop = "The desktop can't be reached.";

// site_base() + "/help/" + page, or UnknownHelpPage unless every character is "-" or "a"–"z".
[[nodiscard]] base::Result<std::string> help_url(std::string_view page);

// "x-apple.systempreferences:" + pane, unchanged.
[[nodiscard]] std::string settings_url(std::string_view pane);

// Hands the pane's settings URL to the desktop's opener; the error is the opener's own text.
[[nodiscard]] base::Result<void> open_settings_pane(App& app, std::string_view pane);

// Open the URL with the desktop's opener; answer null or the opener's error text unchanged.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> open_help(App& app, std::string page);
[[nodiscard]] boost::asio::awaitable<base::Result<void>> open_settings(App& app, std::string pane);

} // namespace tillgrove::window
