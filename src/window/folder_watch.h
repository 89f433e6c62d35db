#pragma once

// The watch on the window application's data folder: once the folder it found has gone (deleted,
// moved aside, or another folder made in its place), whoever removed it, the window application ends
// as a Quit does. An uninstall that can't reach this application (it runs on another session bus) or
// a user's own deletion would otherwise leave it showing, and repairing, a set-up that is gone.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/folder_identity.h"
#include "window/app.h"

namespace tillgrove::window
{

// What the looks at the folder found so far. A folder that was never there (a first start before the
// set-up made it) is nothing to watch: the first folder seen is the one watched from then on.
class FolderWatch
{
  public:
    // Takes one look's finding (none: no folder there); true when the folder watched has gone.
    [[nodiscard]] bool gone(std::optional<platform::FolderIdentity> const& seen);

  private:
    std::optional<platform::FolderIdentity> watched_;
};

inline constexpr std::chrono::seconds FolderWatchPeriod{2};

// Runs until its executor stops. Looks at `app.data.root` every `period` (on the whole seconds of
// next_turn, window/turns.h, where the other turning tasks wake too); a look that fails is skipped.
// Once the folder has gone it calls `app.desktop->exit(0)` and ends, unless the window's own uninstall
// has begun (`app.uninstalling`), which ends the application itself once its dialog is closed.
boost::asio::awaitable<void> watch_data_folder(App& app, std::chrono::milliseconds period = FolderWatchPeriod);

} // namespace tillgrove::window
