// The real gate binary with an engine that stops answering or reading and phones that give up on it or
// wait, and with phones that stop reading what the gate writes them, over real loopback sockets.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
        // On a loaded machine the gate may still be taking the phones' connections and reading the uploads'
        // first bytes.
        (void)wait_until(
            [&] {
                return connections_on(pid_, port_) >= row.held &&
                       connections_toward(pid_, engine.port()) >= row.toward_engine;
            },
            10s);
        auto const held = connections_on(pid_, port_);
        ASSERT_GE(held, row.held) << "connections the gate holds for the phones";
        ASSERT_GE(connections_toward(pid_, engine.port()), row.toward_engine) << "connections toward the engine";

        phones.clear();
        EXPECT_EQ(status_within(port_, HealthRequest, 2s), 200) << "health, " << held << " held before";
        EXPECT_EQ(status_within(port_, WindowRequest, 2s), 200) << "the window, " << held << " held before";
        // The watch sees the phones gone at its next check, once a second; a loaded machine takes longer.
        EXPECT_TRUE(wait_until([&] { return connections_on(pid_, port_) == 0; }, 10s))
            << connections_on(pid_, port_) << " phones' connections still held";
        EXPECT_TRUE(wait_until([&] { return connections_toward(pid_, engine.port()) <= pooled; }, 5s))
            << connections_toward(pid_, engine.port()) << " connections toward the engine still held, " << pooled
            << " pooled before";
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

// A phone's upload whose body is `piece` over and over, sent as far as the gate takes it, on a
// connection the phone keeps open whatever happens.
class Upload
{
  public:
    Upload(std::uint16_t port, std::string const& head, std::string piece)
        : fd_(connect_to(port))
        , piece_(std::move(piece))
        , taken_(std::chrono::steady_clock::now())
    {
        EXPECT_TRUE(fd_ && send_all(fd_.get(), head));
    }

    // Sends what the gate takes within `wait` and reads what it answers; false once the gate has closed
    // the connection.
    bool go_on(std::chrono::milliseconds wait)
    {
        pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
        if (closed_ || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        {
            return !closed_;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            char answer[512];
            auto const n = ::recv(fd_.get(), answer, sizeof answer, MSG_DONTWAIT);
            answer_.append(answer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            closed_ = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (!closed_ && (p.revents & POLLOUT) != 0)
        {
            auto const n =
                ::send(fd_.get(), piece_.data() + offset_, piece_.size() - offset_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
            {
                offset_ = (offset_ + static_cast<std::size_t>(n)) % piece_.size();
                sent_ += static_cast<std::uint64_t>(n);
                taken_ = std::chrono::steady_clock::now();
            }
            closed_ = n < 0 && errno != EAGAIN;
        }
        return !closed_;
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    // When the gate last took a byte of the body, and how many it took.
    [[nodiscard]] std::chrono::steady_clock::time_point taken() const { return taken_; }
    [[nodiscard]] std::uint64_t sent() const { return sent_; }
    // What the gate wrote back.
    [[nodiscard]] std::string const& answer() const { return answer_; }

  private:
    Fd fd_;
    std::string const piece_;
    std::size_t offset_ = 0;
    std::uint64_t sent_ = 0;
    std::chrono::steady_clock::time_point taken_;
    std::string answer_;
    bool closed_ = false;
};

// Goes on with `upload` until the gate closes it, 40 s at most, and checks that it was closed at the
// write deadline (20 s, checked once a second) counted from `since()`, what `from` names: 15-25 s, as
// the deadline counts from the gate's last write, a moment earlier, and a loaded machine is slower.
template <typename Since> void expect_cut_at_write_deadline(Upload& upload, Since since, char const* from)
{
    while (upload.go_on(100ms) && std::chrono::steady_clock::now() - since() < 40s)
    {
    }
    auto const cut = std::chrono::steady_clock::now() - since();
    auto const seconds = std::chrono::duration_cast<std::chrono::milliseconds>(cut).count() / 1000.0;
    ASSERT_FALSE(upload.go_on(0ms)) << "the phone's upload still held " << seconds << " s after " << from;
    EXPECT_GE(cut, 15s) << "cut before the deadline, " << seconds << " s after " << from;
    EXPECT_LE(cut, 25s) << "cut " << seconds << " s after " << from;
}

// An upload of 64 MiB to an engine that took the request's head and then reads nothing, while the
// phone keeps sending and waits. The gate's writes toward the engine stop moving once the sockets
// between them are full, and the gate then stops reading the phone: the write deadline (20 s, checked
// once a second) closes the phone's connection unanswered (the phone can't be told in the middle of
// its body) and the one toward the engine with it. Health, the window and the phone's other requests
// are answered meanwhile.
TEST_F(GateUnderAttack, UploadsToAnEngineThatStopsReadingEndAtTheWriteDeadlineWhileThePhoneWaits)
{
    struct Row
    {
        char const* name;
        std::string head;
        // What the body repeats.
        std::string piece;
    };
    std::string const block(64 * 1024, 'b');
    std::array<Row, 2> const rows{{
        {"an upload of known length", engine_request("POST", "/api/upload", "Content-Length: 67108864\r\n"), block},
        {"a chunked upload",
         engine_request("POST", "/api/upload", "Transfer-Encoding: chunked\r\n"),
         "10000\r\n" + block + "\r\n"},
    }};
    sandbox_.write("data/engine/node_modules/@novnc/novnc/core/util.js", "export {};\n");
    std::string const ScreenFile = engine_request("GET", "/__screen/novnc/core/util.js", "Connection: close\r\n");
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptedEngine engine;
        start_gate(engine.port());
        ASSERT_TRUE(serving());
        // The gate signs in while the engine still answers; it may keep that connection in its pool.
        ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);
        auto const pooled = connections_toward(pid_, engine.port());
        engine.hold();

        Upload upload(port_, row.head, row.piece);
        ASSERT_TRUE(wait_until([&] { return upload.go_on(100ms) && engine.heads() == 2; }, 10s))
            << "the engine never had the upload's head";
        // Stalled: nothing taken for two seconds.
        while (upload.go_on(100ms) && std::chrono::steady_clock::now() - upload.taken() < 2s)
        {
        }
        ASSERT_LT(upload.sent(), 64u * 1024 * 1024) << "the whole body was taken";
        EXPECT_EQ(connections_toward(pid_, engine.port()), pooled + 1) << "the upload's connection toward the engine";
        EXPECT_EQ(status_within(port_, HealthRequest, 2s), 200) << "health";
        EXPECT_EQ(status_within(port_, WindowRequest, 2s), 200) << "the window";
        EXPECT_EQ(status_within(port_, ScreenFile, 2s), 200) << "the phone's other request";

        ASSERT_NO_FATAL_FAILURE(expect_cut_at_write_deadline(
            upload, [&] { return upload.taken(); }, "its last byte taken"));
        EXPECT_EQ(upload.answer(), "") << "the phone was answered in the middle of its body";
        EXPECT_TRUE(wait_until([&] { return connections_toward(pid_, engine.port()) <= pooled; }, 2s))
            << "the connection toward the engine outlived the phone's";
        EXPECT_EQ(status_within(port_, HealthRequest, 2s), 200) << "health after";
        engine.release();
        gate_->stop();
    }
}

// Connections to the stopped engine's port that its listener completes until its queue is full; the
// last one, still waiting, shows the queue is full.
std::vector<Fd> fill_listener_queue(std::uint16_t port)
{
    std::vector<Fd> queued;
    for (int i = 0; i < 4096; ++i)
    {
        Fd fd = connect_begun(port);
        if (!fd)
        {
            break;
        }
        pollfd writable{fd.get(), POLLOUT, 0};
        bool const completed = ::poll(&writable, 1, 300) > 0;
        queued.push_back(std::move(fd));
        if (!completed)
        {
            break;
        }
    }
    return queued;
}

// Stops the engine after the gate has signed in, with no connection toward it kept, and fills its
// listener's queue: a connect toward it never completes. The connections that fill the queue.
std::vector<Fd> stop_engine_taking_connections(StoppableEngine& engine)
{
    engine.stop();
    auto queued = fill_listener_queue(engine.port());
    EXPECT_GT(queued.size(), 1u);
    if (!queued.empty())
    {
        pollfd last{queued.back().get(), POLLOUT, 0};
        EXPECT_EQ(::poll(&last, 1, 0), 0) << "the engine's listener still completes connections";
    }
    return queued;
}

// A request goes to the engine on a new connection when none is kept (an upload too large to keep
// always does): a stopped engine whose listener queue is full never completes it, and the connect must
// complete within the write deadline too. A request read whole gets 502 then; the phone of an upload,
// still in the middle of its body, has its connection closed unanswered. The connects toward the engine
// end with them.
TEST_F(GateUnderAttack, AConnectToAnEngineThatTakesNoMoreConnectionsEndsAtTheWriteDeadline)
{
    StoppableEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    // The gate signs in while the engine still answers, for an upgrade: its connection toward the engine
    // ends with the phone's, and none is kept for the requests below.
    {
        auto upgraded = connect_to(port_);
        ASSERT_TRUE(upgraded && send_all(upgraded.get(), engine_request("GET", "/shell", Upgrade)));
        ASSERT_EQ(head_status(upgraded.get(), 10s), 101);
    }
    ASSERT_TRUE(wait_until([&] { return connections_toward(pid_, engine.port()) == 0; }, 5s));
    auto const queued = stop_engine_taking_connections(engine);
    ASSERT_FALSE(HasFailure());

    auto const sent = std::chrono::steady_clock::now();
    Upload upload(port_, engine_request("POST", "/api/upload", "Content-Length: 1048576\r\n"), std::string(65536, 'b'));
    auto whole = connect_to(port_);
    ASSERT_TRUE(whole &&
                send_all(whole.get(),
                         engine_request("POST", "/api/agent", "Content-Length: 4\r\nConnection: close\r\n") + "task"));
    ASSERT_TRUE(wait_until([&] { return upload.go_on(100ms) && connections_toward(pid_, engine.port()) == 2; }, 10s))
        << "the gate never tried to connect to the engine for both";
    EXPECT_EQ(status_within(port_, HealthRequest, 2s), 200) << "health";
    ASSERT_NO_FATAL_FAILURE(expect_cut_at_write_deadline(
        upload, [&] { return sent; }, "the request"));
    EXPECT_EQ(upload.answer(), "") << "the phone was answered";
    bool closed = false;
    auto const answer = read_until_closed(whole.get(), 10s, &closed);
    EXPECT_EQ(status_of(answer), 502) << answer;
    EXPECT_TRUE(answer.ends_with(
        R"({"error":"engine","message":"The engine didn't answer: The socket was closed due to a timeout"})"))
        << answer;
    EXPECT_TRUE(wait_until([&] { return connections_toward(pid_, engine.port()) == 0; }, 2s))
        << "the connects toward the engine outlived the phones' requests";
    gate_->stop();
}

// Requests that arrive together while the gate has no token wait for one sign-in. When it fails (an
// engine whose listener takes no more connections: its connect waits out the sign-in's deadline), every
// request that waited on it is answered with its 502, rather than each after a sign-in of its own.
TEST_F(GateUnderAttack, RequestsBehindAFailingSignInAreAllAnsweredByIt)
{
    StoppableEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    auto const queued = stop_engine_taking_connections(engine);
    ASSERT_FALSE(HasFailure());

    constexpr std::size_t Phones = 50;
    std::vector<Fd> phones;
    for (std::size_t i = 0; i < Phones; ++i)
    {
        phones.push_back(send_request(port_, engine_request("GET", "/api/projects", "Connection: close\r\n"), 0));
        ASSERT_TRUE(phones.back());
    }
    // One sign-in's deadline (10 s) and room for a loaded machine: well short of a second sign-in each.
    auto const until = std::chrono::steady_clock::now() + 25s;
    std::size_t answered = 0;
    for (auto& phone : phones)
    {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (head_status(phone.get(), std::max(left, 0ms)) == 502)
        {
            ++answered;
        }
    }
    EXPECT_EQ(answered, Phones);
    gate_->stop();
}

// The engine has EngineAnswerDeadline to begin its answer once it has the whole request; a test build
// shortens it to 8 s here. An engine that takes the request and never answers loses it at the deadline
// while the phone waits, its connection toward the engine with it, and the phone gets 504; one that
// answers before the deadline has its answer relayed.
TEST_F(GateUnderAttack, AnEngineThatNeverAnswersIsCutAtTheAnswerDeadlineWhileThePhoneWaits)
{
    struct Row
    {
        char const* name;
        // The engine holds its answer until the end of the row.
        bool held;
        std::chrono::milliseconds delay;
        // The status the phone gets, and when.
        int status;
        std::chrono::milliseconds earliest;
        std::chrono::milliseconds latest;
        // Whether the request's connection toward the engine is closed at the end (else kept for the next).
        bool closes_toward_engine;
    };
    // The deadline counts in the watch's whole seconds, checked once a second: it passes between 7 and 9 s
    // after the request, and a loaded machine may take a little longer to see it.
    std::array<Row, 2> const rows{{
        {"an engine that never answers", true, 0ms, 504, 6s, 12s, true},
        {"an engine that answers before the deadline", false, 4s, 200, 4s, 7s, false},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptedEngine engine(row.delay);
        start_gate(engine.port(), std::nullopt, {}, {{"TILLGROVE_ENGINE_ANSWER_SECONDS", "8"}});
        ASSERT_TRUE(serving());
        // The gate signs in first, on a connection of its own that the engine answers at once.
        if (row.held)
        {
            engine.hold();
        }

        auto phone = connect_to(port_);
        auto const sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(phone && send_all(phone.get(), engine_request("GET", "/api/projects", "Connection: close\r\n")));
        ASSERT_TRUE(wait_until([&] { return engine.heads() == 1; }, 3s)) << "the engine never had the request";
        auto const waiting = connections_toward(pid_, engine.port());
        bool closed = false;
        auto const answer = read_until_closed(phone.get(), 20s, &closed);
        auto const ended = std::chrono::steady_clock::now() - sent;
        auto const seconds = std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() / 1000.0;
        ASSERT_TRUE(closed) << "the phone's connection still open at " << seconds << " s";
        EXPECT_EQ(status_of(answer), row.status) << answer;
        if (row.status == 504)
        {
            EXPECT_TRUE(answer.ends_with(
                R"({"error":"engine","message":"The engine didn't answer: The socket was closed due to a timeout"})"))
                << answer;
        }
        EXPECT_GE(ended, row.earliest) << "ended at " << seconds << " s";
        EXPECT_LE(ended, row.latest) << "ended at " << seconds << " s";
        EXPECT_TRUE(wait_until(
            [&] { return connections_toward(pid_, engine.port()) == waiting - (row.closes_toward_engine ? 1 : 0); },
            2s))
            << connections_toward(pid_, engine.port()) << " connections toward the engine, " << waiting << " before";
        engine.release();
        gate_->stop();
    }
}

} // namespace
} // namespace tillgrove::test::attack
