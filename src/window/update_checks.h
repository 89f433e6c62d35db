#pragma once

// The update checks of the window application: one a minute after start and then one a day after
// the previous one has ended, and one whenever the user asks from the tray.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* CheckTitle = "Check for updates";
inline constexpr char const* UpToDateText = "Tillgrove is up to date.";
inline constexpr char const* OfferTitle = "Update Tillgrove";
inline constexpr char const* FailedTitle = "Update failed";

struct UpdateTiming
{
    std::chrono::milliseconds first{std::chrono::seconds(60)};
    std::chrono::milliseconds interval{std::chrono::seconds(86'400)};
};

// Asks the updater for a newer version and offers it ("Restart" or "Later"); on "Restart" installs
// it, starts the new version with the same arguments and ends the application with exit code 0.
// A failed check and an up-to-date program are told only when `manual`; a failed install always.
// Waits as long as the offer stays open. Any thread of the runtime; needs `app.desktop`.
[[nodiscard]] boost::asio::awaitable<void> check_for_updates(App& app, bool manual);

// Runs until its executor stops: the first check after `timing.first`, each next one
// `timing.interval` after the previous check has ended, whatever it found. At its start and before
// each check it removes the version folders of the program that nothing runs any more.
[[nodiscard]] boost::asio::awaitable<void> update_loop(App& app, UpdateTiming timing = {});

} // namespace tillgrove::window
