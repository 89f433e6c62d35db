// The real gate binary with the real keyring: start-up order, texts and exit codes.
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

std::map<std::string, std::string> const BothCredentials{{"control-key", std::string(64, 'a')},
                                                         {"engine-password", "pw"}};

struct StartRow
{
    char const* name;
    std::map<std::string, std::string> credentials;
    std::string reason;
};

TEST(GateStartup, MissingCredentialsStopTheGateInOrder)
{
    std::array<StartRow, 3> const rows{{
        {"both missing: the control key is asked first", {}, "There is no control key yet."},
        {"only the engine password", {{"engine-password", "pw"}}, "There is no control key yet."},
        {"only the control key", {{"control-key", "k"}}, "There is no engine account yet."},
    }};
    for (auto const& row : rows)
    {
        Sandbox sandbox;
        auto const port = free_port();
        sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
        GateProcess gate(sandbox.path("data"), row.credentials);
        auto const code = gate.wait_exit(30s);
        ASSERT_TRUE(code) << row.name;
        EXPECT_EQ(*code, 1) << row.name;
        EXPECT_EQ(gate.stderr_text(), "The gate stopped: " + row.reason + "\n") << row.name;
        EXPECT_EQ(gate.stdout_text(), "") << row.name;
        EXPECT_FALSE(gate.wait_listening(port, 0ms)) << row.name;
    }
}

TEST(GateStartup, TakenPortStopsTheGateWithTheSystemText)
{
    Sandbox sandbox;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    auto const port = taken.local_endpoint().port();
    sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    GateProcess gate(sandbox.path("data"), BothCredentials);
    auto const code = gate.wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(gate.stderr_text(),
              "The gate stopped: Port " + std::to_string(port) + " is taken: Address already in use\n");
}

TEST(GateStartup, ServesOnLoopbackOnlyAndLeavesABadPhoneListAlone)
{
    Sandbox sandbox;
    auto const port = free_port();
    sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    sandbox.write("data/phones.json", "not json");
    GateProcess gate(sandbox.path("data"), BothCredentials);
    ASSERT_TRUE(gate.wait_listening(port, 30s)) << gate.stderr_text();

    // /proc/net/tcp lists listeners as local address "0100007F:PORT" (127.0.0.1) with state 0A; any
    // listener on the port in /proc/net/tcp6 (the IPv6 wildcard, ::1 or a mapped address) is another.
    int loopback = 0;
    int other = 0;
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
    for (std::string const table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream listing(table);
        std::string line;
        while (std::getline(listing, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(hex_port))
            {
                (table == "/proc/net/tcp" && local.starts_with("0100007F") ? loopback : other)++;
            }
        }
    }
    // One listener for each of the gate's threads, all on 127.0.0.1.
    EXPECT_EQ(loopback, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(sandbox.read("data/phones.json"), "not json");
    gate.stop();
    EXPECT_EQ(gate.stdout_text(), "");
    EXPECT_EQ(gate.stderr_text(), "");
}

// What stands at gate.json or phones.json never holds the gate's start nor swells it: a pipe, a link
// to an endless device or a file past the bound is named on standard error and read as no file, and
// the gate answers.
TEST(GateStartup, ARecordThatIsNoFileIsNamedAndPassedOver)
{
    struct Row
    {
        char const* name;
        char const* file;
        Planted planted;
    };
    std::array<Row, 4> const rows{{
        {"a pipe at gate.json", "gate.json", Planted::Pipe},
        {"an endless device at gate.json", "gate.json", Planted::EndlessDevice},
        {"gate.json past the bound", "gate.json", Planted::PastTheBound},
        {"a pipe at phones.json", "phones.json", Planted::Pipe},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        auto const port = free_port();
        sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
        auto const at = sandbox.path("data") / row.file;
        plant(row.planted, at);
        GateProcess gate(sandbox.path("data"), BothCredentials);
        auto const start = start_within(gate, port, 10s);
        EXPECT_TRUE(start.answered) << start.err;
        EXPECT_LT(start.peak_kib, 200 * 1024) << "KiB at the peak";
        EXPECT_GT(start.peak_kib, 0);
        EXPECT_EQ(start.err, at.string() + refusal_of(row.planted) + "\n");
    }
}

} // namespace
} // namespace tillgrove::test
