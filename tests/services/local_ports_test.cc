#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "services/local_ports.h"

namespace tillgrove::services
{
namespace
{

namespace net = boost::asio;

// Holds a listener on a port the system picks, as another program would.
struct Taken
{
    net::io_context io;
    net::ip::tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(LocalPorts, FreePortGivesThePreferredOrAnotherButNeverZero)
{
    Taken taken;
    auto const other = free_port(taken.port());
    EXPECT_NE(other, taken.port());
    EXPECT_NE(other, 0);
    EXPECT_NE(free_port(0), 0);
}

TEST(LocalPorts, GatePortSkipsTakenPortsAndTheEnginePort)
{
    // Three neighbouring ports the system gave out, the middle one free again.
    Taken a;
    auto const base = a.port();
    if (base > 65530)
    {
        GTEST_SKIP() << "no room above the picked port";
    }
    net::io_context io;
    net::ip::tcp::acceptor c(io);
    boost::system::error_code ec;
    c.open(net::ip::tcp::v4());
    c.bind({net::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + 2)}, ec);
    if (ec)
    {
        GTEST_SKIP() << "a neighbouring port is in use";
    }
    c.listen();

    auto const engine = static_cast<std::uint16_t>(base + 1);
    EXPECT_EQ(pick_gate_port(base, static_cast<std::uint16_t>(base + 2), engine), std::nullopt);
    auto const picked = pick_gate_port(base, static_cast<std::uint16_t>(base + 2), 0);
    if (picked != engine)
    {
        // Tests running beside this one hold loopback ports too; only a free middle port must be picked.
        net::ip::tcp::acceptor probe(io);
        probe.open(net::ip::tcp::v4());
        probe.bind({net::ip::address_v4::loopback(), engine}, ec);
        ASSERT_TRUE(ec) << "the free middle port was not picked";
        GTEST_SKIP() << "another program took the middle port";
    }
}

} // namespace
} // namespace tillgrove::services
