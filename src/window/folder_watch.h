#pragma once

// The watch on the window application's data folder: once the folder it holds is no longer at its path
// (deleted, moved aside, or another folder made in its place), whoever removed it, the window application
// ends as a Quit does. An uninstall that can't reach this application (it runs on another session bus) or
// a user's own deletion would otherwise leave it showing, and repairing, a set-up that is gone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/held_folder.h"
#include "window/app.h"

namespace tillgrove::window
{

// What one look at the data folder found.
struct FolderFinding
{
    bool gone = false; // the folder held is no longer at its path
    // The folder held after the look: none while no folder has been there (a first start before the
    // set-up made it), the first one found from then on.
    std::shared_ptr<platform::HeldFolder const> held;
};

// One look at the folder at `root`: holds it when `held` is none, else asks whether `held` is still there.
// A look that fails finds nothing new (not gone, `held` as it was). Blocks as long as the file system
// takes to answer.
[[nodiscard]] FolderFinding look_at_data_folder(std::filesystem::path const& root,
                                                std::shared_ptr<platform::HeldFolder const> const& held);

using FolderLook =
    std::function<FolderFinding(std::filesystem::path const&, std::shared_ptr<platform::HeldFolder const> const&)>;

inline constexpr std::chrono::seconds FolderWatchPeriod{2};

// Runs until its executor stops. Every `period` (on the whole seconds of next_turn, window/turns.h, where
// the other turning tasks wake too) it takes the finding of the look it started a turn before and starts
// the next one. Each look runs on a thread of its own, so a file server that never answers holds that
// thread alone, never the heartbeat or the pairing watch that share this task's thread; no other look
// starts until it is answered. Once the folder has gone it calls `app.desktop->exit(0)` and ends, unless
// the window's own uninstall has begun (`app.uninstalling`), which ends the application itself once its
// dialog is closed. `look` is look_at_data_folder but in tests.
boost::asio::awaitable<void> watch_data_folder(App& app,
                                               std::chrono::milliseconds period = FolderWatchPeriod,
                                               FolderLook look = look_at_data_folder);

} // namespace tillgrove::window
