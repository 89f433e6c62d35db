#include <array>

#include <gtest/gtest.h>

#include "window/turns.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point at(Clock::duration since)
{
    return Clock::time_point(since);
}

TEST(NextTurn, TurnsLandOnWholeSecondsNearestTheirPeriod)
{
    struct Row
    {
        char const* name;
        Clock::duration end;
        Clock::duration period;
        Clock::duration expected;
    };
    auto const rows = std::array{
        Row{"a short turn sleeps a second less its work", 100s + 2ms, 1s, 101s},
        Row{"the heartbeat's five seconds", 100s + 40ms, 5s, 105s},
        Row{"a turn ending on a whole second", 100s, 1s, 101s},
        Row{"a turn that ran long, under half a second over", 100s + 499ms, 1s, 101s},
        Row{"a turn that ran long, half a second over or more", 100s + 500ms, 1s, 102s},
        Row{"a period under a second: its own multiples", 100s + 30ms, 200ms, 100s + 200ms},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(next_turn(at(row.end), row.period), at(row.expected)) << row.name;
    }
}

// The heartbeat and the watch, ending their turns at different moments of one second, fall due at
// the same instant whenever the heartbeat's turn comes.
TEST(NextTurn, TheHeartbeatFallsDueWithAPassOfTheWatch)
{
    auto const watch = next_turn(at(500s + 3ms), 1s);
    auto const heartbeat = next_turn(at(496s + 17ms), 5s);
    EXPECT_EQ(watch, heartbeat);
}

} // namespace
} // namespace tillgrove::window
