#pragma once

// The one window application of a user: it owns a name on the user's session bus and serves an object
// there, through which a second start asks it to show its window and the command-line uninstall asks
// it to quit.

#include <chrono>

#include "base/result.h"

namespace tillgrove::platform
{

inline constexpr char const* WindowInstanceName = "com.fennawick.tillgrove.desktop";
inline constexpr char const* WindowInstancePath = "/com/fennawick/tillgrove/desktop";
inline constexpr char const* WindowInstanceInterface = "com.fennawick.tillgrove.Window";
// The object's methods, neither with arguments nor an answer.
inline constexpr char const* WindowShowMethod = "Show";
inline constexpr char const* WindowQuitMethod = "Quit";

inline constexpr char const* WindowNotReachedPrefix = "Couldn't reach the window application: ";

// Asks the window application of this user's session, when one runs, to quit, and waits until it has
// ended (its name on the bus has gone) or `limit` has passed. True when none runs any more, false when
// it runs on. Fails when the session bus can't be asked: WindowNotReachedPrefix with why (it doesn't
// answer within 5 s, or the system's own text); a bus found silent is not waited on again for the
// next 30 s (one uninstall's run), the credential store's calls included. Blocks.
[[nodiscard]] base::Result<bool> end_window_application(std::chrono::milliseconds limit);

} // namespace tillgrove::platform
