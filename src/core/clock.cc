/*
 * Gives the process one shared SystemClock, whose sleep blocks the calling thread.
 */
#include "core/clock.h"

#include <thread>

namespace tillgrove::core
{

// The function-local static is built on first call, which C++ makes thread-safe, and lives until
// exit, so every caller shares one object.
Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

void SystemClock::sleep_for(std::chrono::steady_clock::duration d)
{
    std::this_thread::sleep_for(d);
}

} // namespace tillgrove::core
