#pragma once

// The pairing watch: once a second it asks the gate for pending pairing requests and announces each
// new one (the window comes forward and the page gets "pairing-request").

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "window/app.h"

namespace tillgrove::window
{

// One pass over the gate's pending ids, in the gate's order: `announced` forgets ids no longer
// pending and takes the new ones; gives the positions in `pending` to announce now, each id once.
[[nodiscard]] std::vector<std::size_t> take_new_requests(std::set<std::string>& announced,
                                                         std::vector<std::string> const& pending);

inline constexpr std::chrono::seconds PairingWatchPeriod{1};

// Shows the window "main" and gives it the focus; nothing without a desktop.
void show_main_window(App& app);

// Runs until its executor stops. Each pass copies the state and, with a gate port and a control key,
// asks the gate for its status through the one TaskGateClient the watch keeps; for each pending
// request not announced yet it shows the window, asks for the user's attention and emits
// "pairing-request" with {"id", "name", "requested_at"}. A pass without a client sends nothing; one
// whose status fails keeps what was announced. The next pass starts at next_turn (window/turns.h)
// from the end of the last one: on the whole second nearest to PairingWatchPeriod after it.
boost::asio::awaitable<void> watch_pairing_requests(App& app);

} // namespace tillgrove::window
