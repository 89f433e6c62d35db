#pragma once

// When the background tasks that turn all day (the heartbeat, the pairing watch) take their next
// turn. They share one thread, and each wake-up of it costs more than a turn's own work, so their
// timers end on whole seconds of the steady clock: turns that fall due together wake it once.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tillgrove::window
{

// The instant nearest to `period` after `end` that is a whole second of the steady clock, or a whole
// multiple of `period` when that is under a second (tests shorten the periods). A task whose turns
// take a moment sleeps that much less than `period`, so it keeps its pace; after a turn that ran long
// it sleeps `period` give or take half a second (under a second: between half and one and a half
// `period`s).
[[nodiscard]] std::chrono::steady_clock::time_point next_turn(std::chrono::steady_clock::time_point end,
                                                              std::chrono::steady_clock::duration period);

// Waits on `pause` until the next turn from now (next_turn). False when the wait was cut short: the
// runtime is stopping, and the task ends.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_turn(boost::asio::steady_timer& pause,
                                                         std::chrono::steady_clock::duration period);

} // namespace tillgrove::window
