#pragma once

// How window commands and background tasks reach the setup state in `App`: the lock is held only to
// copy the record, or to change it and save it; never across a request, a probe or a child process.

#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/state.h"
#include "window/app.h"

namespace tillgrove::window
{

// The answer when the state's lock was withdrawn while waiting for it (the runtime is shutting down).
inline constexpr char const* StateLockLost = "The window is closing.";

// The data folder's state.json.
[[nodiscard]] std::filesystem::path state_file(App const& app);

// A copy of the record, taken under the lock.
[[nodiscard]] boost::asio::awaitable<base::Result<core::State>> copy_state(App& app);

// Locks the record, applies `change` to it in place and saves it to state.json while still holding
// the lock. A failed save answers the save's error (the operating system's text) and keeps the change
// in memory: a following copy shows it and the next successful save writes it. A lambda that captures
// by value is named before it is passed: GCC 12 destroys such a temporary twice inside co_await.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> mutate_state(App& app,
                                                                      std::function<void(core::State&)> change);

} // namespace tillgrove::window
