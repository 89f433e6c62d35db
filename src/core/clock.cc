#include "core/clock.h"

#include <thread>

namespace tillgrove::core
{

void SystemClock::sleep_for(std::chrono::steady_clock::duration d)
{
    std::this_thread::sleep_for(d);
}

} // namespace tillgrove::core
