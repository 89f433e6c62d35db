#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "gate/connection.h"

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

} // namespace
} // namespace tillgrove::gate
