#include <chrono>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    auto asked = power->block_sleep();
    EXPECT_EQ(asked.block, nullptr);
    EXPECT_FALSE(asked.silent) << "no bus is an answer";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    (void)power->on_ac_power(); // reads sysfs; any answer is valid here
}

// How many connections wait in the listening socket's backlog; takes them.
int take_waiting(int server)
{
    int count = 0;
    for (int fd; (fd = ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++count)
    {
        ::close(fd);
    }
    return count;
}

TEST(SystemPower, ASilentSystemBusBoundsEachRequestAndTheNextAsksAgain)
{
    // A bus whose connections are taken into the backlog and never answered: the handshake waits.
    test::Sandbox sandbox;
    auto const path = sandbox.path("silent-bus").string();
    int const server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 16), 0);
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    auto power = make_system_power();
    for (int renewal = 0; renewal < 2; ++renewal)
    {
        // A request that never came back would leave its thread behind, not this test hanging.
        auto asked = std::make_shared<std::promise<SleepRequest>>();
        auto answer = asked->get_future();
        std::thread([power, asked] { asked->set_value(power->block_sleep()); }).detach();
        ASSERT_TRUE(answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            << "renewal " << renewal << " still waits on the bus";
        auto const got = answer.get();
        EXPECT_EQ(got.block, nullptr);
        EXPECT_TRUE(got.silent) << "renewal " << renewal;
        EXPECT_EQ(take_waiting(server), 1) << "renewal " << renewal << " asks the bus again";
    }
    ::close(server);
}

} // namespace
} // namespace tillgrove::platform
