/*
 * Checks that screen_answers, run to completion by test::run_async, answers true while a loopback
 * acceptor holds the port and false once that acceptor has been closed.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "services/screen_probe.h"
#include "support/run_async.h"

namespace tillgrove::services
{
namespace
{

TEST(ScreenProbe, AnswersOnlyWhenSomethingAcceptsInTime)
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(test::run_async(screen_answers(listening.local_endpoint().port())));
    // A port nobody listens on any more.
    auto const closed = listening.local_endpoint().port();
    listening.close();
    EXPECT_FALSE(test::run_async(screen_answers(closed)));
}

} // namespace
} // namespace tillgrove::services
