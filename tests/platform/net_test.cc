#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/net.h"

namespace tillgrove::platform
{
namespace
{

namespace net = boost::asio;

// The events of every epoll entry in this process that watches `descriptor`.
std::vector<unsigned> registrations_of(int descriptor)
{
    std::vector<unsigned> found;
    for (auto const& file : std::filesystem::directory_iterator("/proc/self/fdinfo"))
    {
        std::ifstream info(file.path());
        for (std::string line; std::getline(info, line);)
        {
            int target = -1;
            unsigned events = 0;
            if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == descriptor)
            {
                found.push_back(events);
            }
        }
    }
    return found;
}

TEST(ExclusiveAccepts, TheLoopsRegistrationTakesTheFlagAndStillDeliversItsConnections)
{
    net::io_context context;
    net::ip::tcp::acceptor listener(context, {net::ip::address_v4::loopback(), 0});
    auto const descriptor = listener.native_handle();
    ASSERT_EQ(registrations_of(descriptor).size(), 1u) << "the loop registers the socket when it opens";

    ASSERT_TRUE(wake_one_for_accepts(descriptor));
    auto const registered = registrations_of(descriptor);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(registered[0] & EPOLLEXCLUSIVE, 0u);
    EXPECT_NE(registered[0] & EPOLLIN, 0u);

    // The entry still leads the loop to the acceptor's own state: an accept completes.
    bool accepted = false;
    listener.async_accept([&](boost::system::error_code ec, net::ip::tcp::socket) { accepted = !ec; });
    // The speculative accept found nothing: the wait is the registration's.
    context.poll();
    ASSERT_FALSE(accepted);
    net::io_context peer;
    net::ip::tcp::socket client(peer);
    client.connect(listener.local_endpoint());
    context.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(accepted);
}

TEST(ExclusiveAccepts, ASocketNoLoopWatchesIsLeftAlone)
{
    net::io_context context;
    net::ip::tcp::acceptor listener(context, {net::ip::address_v4::loopback(), 0});
    // Another descriptor of it, which no loop has registered.
    int const other = another_descriptor(listener.native_handle());
    ASSERT_GE(other, 0);
    EXPECT_FALSE(wake_one_for_accepts(other));
    EXPECT_TRUE(registrations_of(other).empty());
    ::close(other);
}

} // namespace
} // namespace tillgrove::platform
