#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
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

    auto const made = wake_one_for_accepts(descriptor);
    ASSERT_TRUE(made) << made.error().message;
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
    auto const made = wake_one_for_accepts(other);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "no epoll instance of this process watches it");
    EXPECT_TRUE(registrations_of(other).empty());
    ::close(other);
}

// An instance keeps the entry of a file whose descriptor was closed while another descriptor kept the
// file open, listed under the old number; here eight such entries share the listener's number. The
// listener's own entry is the one made exclusive, and keeps its own data.
TEST(ExclusiveAccepts, StaleEntriesOfTheSameNumberLendTheListenerNothing)
{
    int const instance = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(instance, 0);
    std::vector<int> kept;
    int number = -1;
    for (std::uint64_t i = 0; i < 8; ++i)
    {
        // Sockets of their own inode each, never ready to read.
        int const other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(number < 0 || other == number) << "the lowest free number is taken again";
        number = other;
        epoll_event entry{};
        entry.events = EPOLLIN;
        entry.data.u64 = 100 + i;
        ASSERT_EQ(::epoll_ctl(instance, EPOLL_CTL_ADD, other, &entry), 0);
        kept.push_back(::fcntl(other, F_DUPFD_CLOEXEC, 0));
        ::close(other);
    }
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(listener, number);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = 1;
    ASSERT_EQ(::epoll_ctl(instance, EPOLL_CTL_ADD, listener, &entry), 0);
    ASSERT_EQ(registrations_of(listener).size(), 9u);

    auto const made = wake_one_for_accepts(listener);
    ASSERT_TRUE(made) << made.error().message;
    int const client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::array<epoll_event, 16> ready{};
    ASSERT_EQ(::epoll_wait(instance, ready.data(), static_cast<int>(ready.size()), 10'000), 1);
    EXPECT_EQ(ready[0].data.u64, 1u) << "the entry that wakes for the connection is the listener's own";

    for (int const descriptor : kept)
    {
        ::close(descriptor);
    }
    for (int const descriptor : {client, listener, instance})
    {
        ::close(descriptor);
    }
}

// A listener that waits for first bytes hands over a connection once they come, and one that sends
// nothing only after the wait; a plain listener hands both over at once.
TEST(DeferredAccepts, AConnectionIsHandedOverOnceItsFirstBytesComeOrTheWaitEnds)
{
    struct Row
    {
        char const* name;
        bool deferred;
        bool sends;
        // Whether the connection may be handed over before its bytes (or the wait's end).
        bool at_once;
    };
    std::array<Row, 3> const rows{{
        {"deferred, a request's bytes", true, true, false},
        {"deferred, nothing sent", true, false, false},
        {"plain listener", false, false, true},
    }};
    for (auto const& row : rows)
    {
        net::io_context context;
        net::ip::tcp::acceptor listener(context, {net::ip::address_v4::loopback(), 0});
        if (row.deferred)
        {
            auto const made = accept_after_first_bytes(listener.native_handle(), std::chrono::seconds(1));
            ASSERT_TRUE(made) << made.error().message;
        }
        listener.non_blocking(true);
        net::io_context peer;
        net::ip::tcp::socket client(peer);
        client.connect(listener.local_endpoint());
        auto const ready = [&](int wait_ms)
        {
            pollfd polled{listener.native_handle(), POLLIN, 0};
            return ::poll(&polled, 1, wait_ms) == 1;
        };
        // A plain listener's connection is there as the client's connect returns.
        EXPECT_EQ(ready(row.at_once ? 2'000 : 300), row.at_once) << row.name;
        if (row.sends)
        {
            net::write(client, net::buffer(std::string_view("G")));
        }
        // The wait of 1 s ends with the system's second answer to the connection's start, which the
        // client acknowledges; later ones come 2 and 4 s after that.
        ASSERT_TRUE(ready(10'000)) << row.name;
        boost::system::error_code ec;
        auto accepted = listener.accept(ec);
        ASSERT_FALSE(ec) << row.name << ": " << ec.message();
        EXPECT_EQ(accepted.available(ec), row.sends ? 1u : 0u) << row.name;
    }
}

} // namespace
} // namespace tillgrove::platform
