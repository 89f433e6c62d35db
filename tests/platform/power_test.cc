#include <chrono>

#include <gtest/gtest.h>

#include "platform/power.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

TEST(SystemPower, SleepBlockWithoutASystemBusFailsQuietly)
{
    // A machine without a system bus (a container, CI): the request gives nothing, at once.
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    auto power = make_system_power();
    auto const started = std::chrono::steady_clock::now();
    auto block = power->block_sleep();
    EXPECT_EQ(block, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    (void)power->on_ac_power(); // reads sysfs; any answer is valid here
}

} // namespace
} // namespace tillgrove::platform
