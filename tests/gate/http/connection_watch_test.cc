#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;

// The check of an empty watch sleeps; a connection that comes later must still be cut at its deadline,
// counted from the time it came and not from the last check (a stale clock would cut it at once).
TEST(GateConnectionWatch, CheckThatSleptWakesForANewEntryAndCutsItAtItsDeadline)
{
    net::io_context context(1);
    ConnectionWatch watch;
    core::spawn_reported(context, check_deadlines(watch), "test deadlines");
    // The check starts and finds nothing to watch, for longer than a check's period.
    context.run_for(1500ms);
    EXPECT_FALSE(context.stopped());

    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    net::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    ConnectionWatch::Entry entry;
    entry.socket = &socket;
    watch.add(entry);
    EXPECT_GE(watch.now(), watch_clock_now() - 1);
    entry.deadline = watch.now() + 2;

    context.restart();
    context.run_for(1100ms);
    EXPECT_TRUE(socket.is_open()) << "cut before its deadline";
    auto const until = std::chrono::steady_clock::now() + 3s;
    while (socket.is_open() && std::chrono::steady_clock::now() < until)
    {
        context.restart();
        context.run_for(100ms);
    }
    EXPECT_FALSE(socket.is_open()) << "not cut at its deadline";
    watch.remove(entry);
    EXPECT_TRUE(watch.empty());
}

// Connections waiting for a request nobody has proven yet give way, oldest first, to the budget of
// bytes they hold and to a new connection at the cap; a connection serving a proven request never does.
TEST(GateConnectionWatch, TheOldestUnprovenConnectionsGiveWay)
{
    net::io_context context(1);
    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ConnectionWatch watch(100);
    std::array<net::ip::tcp::socket, 5> sockets{net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context)};
    std::array<ConnectionWatch::Entry, 5> entries;
    for (std::size_t i = 0; i < sockets.size(); ++i)
    {
        sockets[i].connect(acceptor.local_endpoint());
        entries[i].socket = &sockets[i];
        watch.add(entries[i]);
        // The first serves a proven request; the others wait for theirs.
        if (i > 0)
        {
            watch.wait_unproven(entries[i], HeadDeadline);
        }
    }
    EXPECT_EQ(watch.unproven(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
    {
        watch.hold(entries[i], 30);
    }
    EXPECT_EQ(watch.held(), 90u);
    EXPECT_TRUE(std::all_of(sockets.begin(), sockets.end(), [](auto& s) { return s.is_open(); })) << "within budget";

    watch.hold(entries[4], 30);
    EXPECT_TRUE(sockets[0].is_open()) << "a proven connection is never closed";
    EXPECT_FALSE(sockets[1].is_open()) << "the oldest unproven one gives way";
    EXPECT_TRUE(sockets[2].is_open() && sockets[3].is_open() && sockets[4].is_open());
    EXPECT_EQ(watch.held(), 90u);
    EXPECT_EQ(watch.unproven(), 3u);

    // A request proven gives back what it held; room made for a new connection takes the next oldest.
    watch.stop_unproven(entries[2]);
    EXPECT_EQ(watch.held(), 60u);
    EXPECT_TRUE(watch.close_oldest_unproven());
    EXPECT_TRUE(sockets[2].is_open());
    EXPECT_FALSE(sockets[3].is_open());
    EXPECT_TRUE(watch.close_oldest_unproven());
    EXPECT_FALSE(watch.close_oldest_unproven()) << "nothing unproven is left";
    EXPECT_EQ(watch.held(), 0u);
    for (auto& entry : entries)
    {
        watch.remove(entry);
    }
    EXPECT_TRUE(watch.empty());
    EXPECT_EQ(watch.unproven(), 0u);
}

// A connection that showed a valid key (a phone's, the window's) waits for its next request unproven
// like any other, but gives way, to the budget and at the cap, only once no stranger is left, however
// old it is.
TEST(GateConnectionWatch, ConnectionsThatShowedAKeyGiveWayOnlyAfterEveryStranger)
{
    net::io_context context(1);
    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ConnectionWatch watch(100);
    std::array<net::ip::tcp::socket, 4> sockets{net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context)};
    std::array<ConnectionWatch::Entry, 4> entries;
    for (std::size_t i = 0; i < sockets.size(); ++i)
    {
        sockets[i].connect(acceptor.local_endpoint());
        entries[i].socket = &sockets[i];
        watch.add(entries[i]);
    }
    // The two oldest showed a key with a request before; the first is between requests when it does.
    watch.showed_key(entries[0]);
    for (auto& entry : entries)
    {
        watch.wait_unproven(entry, IdleLimit);
    }
    watch.showed_key(entries[1]);
    EXPECT_EQ(watch.unproven(), 4u);
    EXPECT_EQ(watch.strangers(), 2u);

    // The budget: the keyed entries' own bytes push it over, and a stranger gives way.
    watch.hold(entries[0], 40);
    watch.hold(entries[1], 40);
    watch.hold(entries[2], 30);
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_FALSE(sockets[2].is_open()) << "the oldest stranger gives way to the budget";
    EXPECT_TRUE(sockets[3].is_open());
    EXPECT_EQ(watch.strangers(), 1u);

    // At the cap: the last stranger first, then keyed ones, oldest first.
    EXPECT_TRUE(watch.close_oldest_stranger());
    EXPECT_FALSE(sockets[3].is_open());
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_EQ(watch.strangers(), 0u);
    EXPECT_FALSE(watch.close_oldest_stranger()) << "no stranger is left";
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_TRUE(watch.close_oldest_unproven());
    EXPECT_FALSE(sockets[0].is_open());
    EXPECT_TRUE(sockets[1].is_open());
    for (auto& entry : entries)
    {
        watch.remove(entry);
    }
    EXPECT_EQ(watch.unproven(), 0u);
    EXPECT_EQ(watch.strangers(), 0u);
    EXPECT_EQ(watch.held(), 0u);
}

} // namespace
} // namespace tillgrove::gate
