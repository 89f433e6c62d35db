// The real gate binary with an engine that stops answering and phones that give up on it, and with
// phones that stop reading what the gate writes them, over real loopback sockets.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/gate_attack.h"
#include "support/processes.h"

namespace tillgrove::test::attack
{
namespace
{

// The scripted engine in a process of its own, so that it can be stopped as a stalled engine is: its
// listener still completes connections, up to its backlog, and nothing is read or answered.
class StoppableEngine
{
  public:
    StoppableEngine()
    {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::close(pipe[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ScriptedEngine engine;
            auto const port = engine.port();
            (void)::write(pipe[1], &port, sizeof port);
            for (;;)
            {
                ::pause();
            }
        }
        ::close(pipe[1]);
        EXPECT_EQ(::read(pipe[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
        ::close(pipe[0]);
    }
    ~StoppableEngine()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    StoppableEngine(StoppableEngine const&) = delete;
    StoppableEngine& operator=(StoppableEngine const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    void stop() { ::kill(pid_, SIGSTOP); }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

std::string const HealthRequest = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
std::string const WindowRequest =
    "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-control: " + ControlKey +
    "\r\n\r\n";
std::string const Upgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// Sends the request on a connection of its own, then `body` bytes as far as the socket takes them at
// once; the connection, open or already closed by the gate.
Fd send_request(std::uint16_t port, std::string const& request, std::size_t body)
{
    auto fd = connect_to(port);
    if (fd && send_all(fd.get(), request))
    {
        std::string const block(64 * 1024, 'b');
        for (std::size_t sent = 0; sent < body;)
        {
            auto const n =
                ::send(fd.get(), block.data(), std::min(block.size(), body - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
            {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    return fd;
}

// The status of the answer head that arrives on `fd` within the wait; 0 when none does.
int head_status(int fd, std::chrono::milliseconds wait)
{
    std::string answer;
    char piece[512];
    for (pollfd p{fd, POLLIN, 0};
         answer.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, static_cast<int>(wait.count())) > 0;)
    {
        auto const n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
        {
            break;
        }
        answer.append(piece, static_cast<std::size_t>(n));
    }
    return status_of(answer);
}

// A paired phone's requests that wait on a stopped engine, given up after a second: more than the gate
// may hold under 1,024 descriptors, each holding a connection toward the engine too. Once the phones
// have gone, health and the window are answered again at once, and nothing of them is left soon after.
TEST_F(GateUnderAttack, RequestsPhonesGiveUpOnAStoppedEngineLeaveNothingHeld)
{
    struct Row
    {
        char const* name;
        std::string request;
        // Bytes of body sent after the head, as far as the gate takes them. An upload's are a little more
        // than the gate reads before it streams to the engine: a phone that leaves with more unsent than
        // the gate's receive buffer holds can't be seen leaving (its close waits behind the bytes), and
        // is cut by the engine's write deadline instead.
        std::size_t body;
        std::size_t phones;
        // The phones' connections are bridged to the engine before it stops.
        bool bridged;
        // How many of the phones' connections the gate must hold while the engine is stopped, and how
        // many connections toward the engine (an upload's comes once the gate has read a part of it).
        std::size_t held;
        std::size_t toward_engine;
    };
    std::array<Row, 4> const rows{{
        {"requests", engine_request("GET", "/api/projects"), 0, 700, false, 400, 400},
        {"uploads",
         engine_request("POST", "/api/upload", "Content-Length: 1048576\r\n"),
         272 * 1024,
         700,
         false,
         400,
         200},
        {"upgrades", engine_request("GET", "/shell", Upgrade), 0, 700, false, 400, 400},
        {"bridges", engine_request("GET", "/shell", Upgrade), 0, 300, true, 300, 300},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        StoppableEngine engine;
        start_gate(engine.port(), 1024);
        ASSERT_TRUE(serving());
        // The gate signs in before the engine stops; it may keep that connection in its pool.
        ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);
        auto const pooled = connections_toward(pid_, engine.port());

        if (!row.bridged)
        {
            engine.stop();
        }
        std::vector<Fd> phones;
        for (std::size_t i = 0; i < row.phones; ++i)
        {
            phones.push_back(send_request(port_, row.request, row.body));
        }
        if (row.bridged)
        {
            for (auto& phone : phones)
            {
                ASSERT_EQ(head_status(phone.get(), 10s), 101);
            }
            engine.stop();
        }
        std::this_thread::sleep_for(1s);
        // On a loaded machine the gate may still be reading the uploads' first bytes.
        (void)wait_until([&] { return connections_toward(pid_, engine.port()) >= row.toward_engine; }, 10s);
        auto const held = connections_on(pid_, port_);
        ASSERT_GE(held, row.held) << "connections the gate holds for the phones";
        ASSERT_GE(connections_toward(pid_, engine.port()), row.toward_engine) << "connections toward the engine";

        phones.clear();
        auto const gone = std::chrono::steady_clock::now();
        EXPECT_EQ(status_within(port_, HealthRequest, 2s), 200) << "health, " << held << " held before";
        EXPECT_EQ(status_within(port_, WindowRequest, 2s), 200) << "the window, " << held << " held before";
        std::this_thread::sleep_until(gone + 10s);
        EXPECT_EQ(connections_on(pid_, port_), 0u) << "phones' connections still held";
        EXPECT_LE(connections_toward(pid_, engine.port()), pooled) << "connections toward the engine still held";
        gate_->stop();
    }
}

// Each of the gate's writes to a phone must move a byte within the write deadline: a phone that stops
// reading loses what it was sent, the connection toward the engine with it; one that reads a kilobyte
// a second keeps it, however long the answer or stream lasts.
TEST_F(GateUnderAttack, PhonesThatStopReadingLoseTheirAnswersAndSlowReadersKeepThem)
{
    ScriptedEngine engine;
    // A file of the screen viewer far larger than what the sockets hold.
    sandbox_.write("data/engine/node_modules/@novnc/novnc/core/large.js", std::string(512 * 1024, 'j'));
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);

    struct Row
    {
        char const* name;
        std::string request;
    };
    std::array<Row, 3> const rows{{
        {"an answer to a request with a key", engine_request("GET", "/__screen/novnc/core/large.js")},
        {"the engine's event stream", engine_request("GET", "/events")},
        {"the engine's WebSocket", engine_request("GET", "/flood", Upgrade)},
    }};
    std::vector<Fd> stopped;
    std::vector<Fd> slow;
    for (auto const& row : rows)
    {
        stopped.push_back(connect_stingy(port_));
        slow.push_back(connect_stingy(port_));
        ASSERT_TRUE(stopped.back() && slow.back()) << row.name;
        ASSERT_TRUE(send_all(stopped.back().get(), row.request)) << row.name;
        ASSERT_TRUE(send_all(slow.back().get(), row.request)) << row.name;
    }
    for (auto const& phone : stopped)
    {
        ASSERT_TRUE(wait_until([&] { return holds_connection_from(pid_, port_, phone.get()); }, 5s));
    }
    auto const started = std::chrono::steady_clock::now();
    std::vector<std::size_t> received(rows.size());
    // What each slow phone had read when its write deadline would have passed without the bytes it took.
    std::vector<std::size_t> received_by_deadline(rows.size());
    std::vector<bool> slow_closed(rows.size());
    std::vector<std::chrono::steady_clock::duration> lost(rows.size(), std::chrono::steady_clock::duration::max());
    // The write deadline is 20 s; the slow phones read for more than twice that, as fast as TCP lets a
    // reader of so small a window take a kilobyte a second (about half of it).
    for (auto tick = started; tick - started < 45s; tick += 1s)
    {
        std::this_thread::sleep_until(tick);
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            char piece[1024];
            auto const n = ::recv(slow[i].get(), piece, sizeof piece, MSG_DONTWAIT);
            slow_closed[i] = slow_closed[i] || n == 0;
            received[i] += n > 0 ? static_cast<std::size_t>(n) : 0;
            if (tick - started <= 25s)
            {
                received_by_deadline[i] = received[i];
            }
            if (lost[i] == std::chrono::steady_clock::duration::max() &&
                !holds_connection_from(pid_, port_, stopped[i].get()))
            {
                lost[i] = std::chrono::steady_clock::now() - started;
            }
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(lost[i]).count();
        EXPECT_GE(lost[i], 12s) << rows[i].name << ": cut before its deadline, at " << seconds << " s";
        EXPECT_LE(lost[i], 35s) << rows[i].name << ": a phone that reads nothing, still held at " << seconds << " s";
        EXPECT_FALSE(slow_closed[i]) << rows[i].name << ": a phone that reads slowly, closed";
        EXPECT_TRUE(holds_connection_from(pid_, port_, slow[i].get())) << rows[i].name;
        EXPECT_GT(received[i], received_by_deadline[i]) << rows[i].name << ": nothing moved after 25 s";
    }
    // The engine's side of each phone that read nothing has been closed with it.
    EXPECT_EQ(engine.streams_open(), 1);
    EXPECT_EQ(engine.upgrades_open(), 1);
    slow.clear();
    gate_->stop();
}

} // namespace
} // namespace tillgrove::test::attack
