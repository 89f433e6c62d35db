/*
 * Schedules recurring turns. next_turn rounds `end + period` to the nearest multiple of a step
 * capped at one second. wait_for_turn sets the timer to that instant counted from now and awaits
 * it without throwing.
 */
#include "window/turns.h"

#include <algorithm>

#include "core/async.h"

namespace tillgrove::window
{

std::chrono::steady_clock::time_point next_turn(std::chrono::steady_clock::time_point end,
                                                std::chrono::steady_clock::duration period)
{
    using Duration = std::chrono::steady_clock::duration;
    Duration const step = std::min<Duration>(period, std::chrono::seconds(1));
    auto const wanted = end + period;
    if (step <= Duration::zero())
    {
        return wanted;
    }
    auto const since = wanted.time_since_epoch();
    // Rounds to the nearest multiple of step: with a 1 s step, 12.6 s since the epoch gives (12.6
    // + 0.5) / 1 * 1 = 13 s.
    return std::chrono::steady_clock::time_point((since + step / 2) / step * step);
}

TG_FRAME_DELETE_WARNING_OFF
boost::asio::awaitable<bool> wait_for_turn(boost::asio::steady_timer& pause, std::chrono::steady_clock::duration period)
{
    pause.expires_at(next_turn(std::chrono::steady_clock::now(), period));
    auto [ec] = co_await pause.async_wait(core::use_nothrow);
    co_return !ec;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
