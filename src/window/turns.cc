#include "window/turns.h"

#include <algorithm>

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
    return std::chrono::steady_clock::time_point((since + step / 2) / step * step);
}

} // namespace tillgrove::window
