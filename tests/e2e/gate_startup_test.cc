// The real gate binary with the real keyring: start-up order, texts and exit codes.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/gate_attack.h"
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

// A TCP socket bound locally to a port, as /proc/net/tcp or /proc/net/tcp6 lists it.
struct ListedSocket
{
    bool ipv4;
    // The local address in /proc's hexadecimal form, "0100007F:1F90" for 127.0.0.1:8080.
    std::string local;
};

// The sockets bound locally to the port in a state as /proc shows it ("0A" listening, "06" TIME_WAIT).
std::vector<ListedSocket> sockets_on(std::uint16_t port, std::string_view state)
{
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
    std::vector<ListedSocket> found;
    for (std::string const table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream listing(table);
        std::string line;
        while (std::getline(listing, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, listed_state;
            fields >> slot >> local >> remote >> listed_state;
            if (listed_state == state && local.ends_with(hex_port))
            {
                found.push_back({table == "/proc/net/tcp", local});
            }
        }
    }
    return found;
}

// A gate started over `data` while something else listens on its port stops at its start with the
// system's text.
void expect_stops_at_taken_port(std::filesystem::path const& data, std::uint16_t port)
{
    GateProcess gate(data, BothCredentials);
    auto const code = gate.wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(gate.stderr_text(),
              "The gate stopped: Port " + std::to_string(port) + " is taken: Address already in use\n");
}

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
    expect_stops_at_taken_port(sandbox.path("data"), port);
}

// The gate's port is its own once it listens: a later socket of the same user that asks to share the
// port can't listen on it beside the gate, and of 200 connections to the port it would get none.
TEST(GateStartup, ALaterSocketThatSharesThePortGetsNoneOfItsConnections)
{
    Sandbox sandbox;
    auto const port = free_port();
    sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    GateProcess gate(sandbox.path("data"), BothCredentials);
    ASSERT_TRUE(gate.wait_listening(port, 30s)) << gate.stderr_text();

    struct Row
    {
        char const* name;
        bool reuse_address;
    };
    std::array<Row, 2> const rows{{
        {"sharing the port", false},
        {"sharing the port and reusing addresses", true},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        attack::Fd later(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(later);
        int const on = 1;
        ASSERT_EQ(::setsockopt(later.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        if (row.reuse_address)
        {
            ASSERT_EQ(::setsockopt(later.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool const listening = ::bind(later.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(later.get(), 256) == 0;
        int const refusal = errno;
        EXPECT_FALSE(listening);
        if (!listening)
        {
            EXPECT_EQ(refusal, EADDRINUSE) << std::strerror(refusal);
            continue;
        }
        // The connections the system gives the later socket wait in its queue.
        for (int i = 0; i < 200; ++i)
        {
            ASSERT_TRUE(attack::connect_to(port)) << i << ": " << std::strerror(errno);
        }
        int taken = 0;
        while (attack::Fd(::accept4(later.get(), nullptr, nullptr, SOCK_CLOEXEC)))
        {
            ++taken;
        }
        EXPECT_EQ(taken, 0) << "of 200 connections to the gate's port";
    }
    EXPECT_EQ(attack::health(port), 200);
    gate.stop();
    EXPECT_EQ(gate.stderr_text(), "");
}

// While a gate listens, a second gate on its port stops at its start with the system's text and the first
// goes on answering; once the first has ended, a gate started on the port listens there although the
// connections the first closed still wait out TIME_WAIT on it.
TEST(GateStartup, ThePortServesOneGateAtATime)
{
    Sandbox sandbox;
    auto const port = free_port();
    for (char const* data : {"first/state.json", "second/state.json", "restarted/state.json"})
    {
        sandbox.write(data, R"({"gate_port":)" + std::to_string(port) + "}");
    }
    GateProcess first(sandbox.path("first"), BothCredentials);
    ASSERT_TRUE(first.wait_listening(port, 30s)) << first.stderr_text();

    expect_stops_at_taken_port(sandbox.path("second"), port);
    // Asked to close, the gate closes first: its side of the connection waits out TIME_WAIT.
    EXPECT_EQ(attack::health(port), 200);
    first.stop();
    ASSERT_FALSE(sockets_on(port, "06").empty());

    GateProcess restarted(sandbox.path("restarted"), BothCredentials);
    ASSERT_TRUE(restarted.wait_listening(port, 30s)) << restarted.stderr_text();
    EXPECT_EQ(attack::health(port), 200);
}

TEST(GateStartup, ServesOnLoopbackOnlyAndLeavesABadPhoneListAlone)
{
    Sandbox sandbox;
    auto const port = free_port();
    sandbox.write("data/state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    sandbox.write("data/phones.json", "not json");
    GateProcess gate(sandbox.path("data"), BothCredentials);
    ASSERT_TRUE(gate.wait_listening(port, 30s)) << gate.stderr_text();

    // Any listener on the port in /proc/net/tcp6 (the IPv6 wildcard, ::1 or a mapped address) is another.
    int loopback = 0;
    int other = 0;
    for (auto const& socket : sockets_on(port, "0A"))
    {
        (socket.ipv4 && socket.local.starts_with("0100007F") ? loopback : other)++;
    }
    // One listener, on 127.0.0.1, however many threads accept on it.
    EXPECT_EQ(loopback, 1);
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
