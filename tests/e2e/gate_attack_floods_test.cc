// The real gate binary against floods over real loopback sockets: half-closed clients, idle and slow
// connections, heads of thousands of fields, held heads, answers nobody reads and the descriptors
// running out.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "e2e/gate_attack.h"
#include "support/processes.h"

namespace tillgrove::test::attack
{
namespace
{

TEST_F(GateUnderAttack, HalfClosedShortBodiesAndIdleFloodsLeaveTheGateServing)
{
    // Nothing listens where the engine should be: the engine route's body read fails first anyway.
    start_gate(free_port(), 1024);
    ASSERT_TRUE(serving());
    auto const idle = open_descriptors(pid_);

    struct Row
    {
        char const* name;
        std::string head;
    };
    std::array<Row, 3> const rows{{
        {"pair", "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\n"},
        {"control",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey + "\r\n"},
        {"engine", "POST /api/projects HTTP/1.1\r\nHost: x\r\nx-tillgrove-key: " + PhoneKey + "\r\n"},
    }};
    // A thousand requests whose body is shorter than announced, each client half-closing and reading
    // the answer: more than the gate's descriptors if it kept them.
    for (auto const& row : rows)
    {
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        clients.reserve(8);
        for (int t = 0; t < 8; ++t)
        {
            clients.emplace_back(
                [&]
                {
                    for (int i = 0; i < 42; ++i)
                    {
                        auto fd = connect_to(port_);
                        if (!fd)
                        {
                            continue;
                        }
                        send_all(fd.get(), row.head + "Content-Length: 20\r\n\r\n{\"a\":");
                        ::shutdown(fd.get(), SHUT_WR);
                        bool closed = false;
                        if (status_of(read_until_closed(fd.get(), 3s, &closed)) != 0 && closed)
                        {
                            ++answered;
                        }
                    }
                });
        }
        for (auto& c : clients)
        {
            c.join();
        }
        EXPECT_EQ(answered.load(), 8 * 42) << row.name;
        EXPECT_TRUE(serving()) << row.name;
        EXPECT_TRUE(descriptors_back_to(idle)) << row.name;
    }

    // A flood of idle connections, more than the descriptors allow: the ones past the cap are closed at
    // once, and the gate lives on.
    std::vector<Fd> flood;
    for (int i = 0; i < 1500; ++i)
    {
        if (auto fd = connect_to(port_))
        {
            flood.push_back(std::move(fd));
        }
    }
    EXPECT_FALSE(gate_->wait_exit(1s)) << gate_->stderr_text();
    EXPECT_LE(open_descriptors(pid_), 1024u);
    flood.clear();
    EXPECT_TRUE(serving());
    EXPECT_TRUE(descriptors_back_to(idle));
}

TEST_F(GateUnderAttack, HeadsOfThousandsOfTinyFieldsAreRefusedAndMemoryStaysBounded)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    std::string head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 4000; ++i)
    {
        head += "a:" + std::to_string(i % 10) + "\r\n";
    }
    // 2,000 connections, each holding a head of 4,000 fields that never ends.
    std::vector<Fd> held;
    for (int i = 0; i < 2000; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        send_all(fd.get(), head);
        held.push_back(std::move(fd));
    }
    double peak = 0;
    for (int i = 0; i < 10; ++i)
    {
        peak = std::max(peak, resident_mib(pid_));
        std::this_thread::sleep_for(100ms);
    }
    // The bound: 100 MiB above the idle gate; kept, these heads took well over a gigabyte.
    EXPECT_LT(peak - idle_mib, 100) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
    std::size_t refused = 0;
    for (auto& fd : held)
    {
        refused += closed_within(fd.get(), 50ms) ? 1 : 0;
    }
    EXPECT_EQ(refused, held.size()) << "every head past the field limit ends its connection";
    held.clear();
    EXPECT_TRUE(serving());
    EXPECT_LT(resident_mib(pid_) - idle_mib, 50) << "idle " << idle_mib << " MiB";
}

TEST_F(GateUnderAttack, SlowHeadsAndIdleConnectionsAreCutAtTheirDeadlines)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle = open_descriptors(pid_);

    // Kept-alive connections with one request answered, then silent.
    std::vector<Fd> kept;
    for (int i = 0; i < 20; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        send_all(fd.get(), "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_FALSE(closed_within(fd.get(), 300ms));
        kept.push_back(std::move(fd));
    }
    EXPECT_TRUE(wait_until([&] { return connections_on(pid_, port_) == kept.size(); }, 10s))
        << connections_on(pid_, port_) << ": the gate holds each answered connection";
    // Slowloris: a byte of a head every two seconds, on 300 connections.
    std::vector<Fd> slow;
    for (int i = 0; i < 300; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        slow.push_back(std::move(fd));
    }
    // Pairing bodies that stall after their first bytes, nobody's key proven.
    std::vector<Fd> stalled;
    for (int i = 0; i < 20; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        send_all(fd.get(), "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{\"code\":");
        stalled.push_back(std::move(fd));
    }
    std::string const head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    auto const started = std::chrono::steady_clock::now();
    std::size_t cut = 0;
    for (std::size_t byte = 0; cut < slow.size() && std::chrono::steady_clock::now() - started < 40s; ++byte)
    {
        cut = 0;
        for (auto& fd : slow)
        {
            char const c = byte < head.size() ? head[byte] : 'x';
            bool const sent = ::send(fd.get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            char probe = 0;
            bool const ended = !sent || ::recv(fd.get(), &probe, 1, MSG_DONTWAIT) == 0;
            cut += ended ? 1 : 0;
        }
        // Still served while the head deadline runs.
        if (std::chrono::steady_clock::now() - started < 15s)
        {
            ASSERT_EQ(cut, 0u) << "cut before the head deadline";
        }
        std::this_thread::sleep_for(2s);
    }
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(cut, slow.size()) << "slow heads are cut at the head deadline";
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(wait_until(
        [&]
        { return std::all_of(stalled.begin(), stalled.end(), [](Fd& fd) { return closed_within(fd.get(), 10ms); }); },
        15s))
        << "stalled pairing bodies are cut at their deadline";
    // By now the kept-alive connections have idled past their limit too.
    EXPECT_TRUE(wait_until(
        [&] { return std::all_of(kept.begin(), kept.end(), [](Fd& fd) { return closed_within(fd.get(), 10ms); }); },
        15s));
    slow.clear();
    kept.clear();
    stalled.clear();
    EXPECT_TRUE(serving());
    EXPECT_TRUE(descriptors_back_to(idle));
}

TEST_F(GateUnderAttack, HeldHeadsStayWithinTheirBudgetAndTheirMemoryIsGivenBack)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    // 4,000 connections, each holding an unfinished head of 60 KiB: well over 300 MB if all were kept.
    std::string const head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Held: " + std::string(60 * 1024, 'h');
    std::vector<Fd> held;
    PeakMemory memory(pid_);
    for (int i = 0; i < 4000; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        // A connection the gate closed meanwhile refuses the rest; that is the gate's right.
        (void)send_all(fd.get(), head);
        held.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(1s);
    auto const peak = memory.stop();
    // The bound: the held bytes' budget (32 MiB) and the connections' own memory, at most 128 MiB above
    // the idle gate.
    if (ResidentBoundsHold)
    {
        EXPECT_LT(peak - idle_mib, 128) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
    }
    EXPECT_TRUE(serving()) << "health is answered beside the held heads";
    held.clear();
    if (ResidentBoundsHold)
    {
        double now = 0;
        EXPECT_TRUE(wait_until(
            [&]
            {
                now = resident_mib(pid_);
                return now - idle_mib < 64;
            },
            20s))
            << "idle " << idle_mib << " MiB, peak " << peak << " MiB, after " << now << " MiB";
    }
}

TEST_F(GateUnderAttack, ExhaustedDescriptorsRefuseConnectionsAndNeverEndTheGate)
{
    // Reports every 200 ms, each reading the credential store; nothing answers them.
    ScriptedEngine engine;
    engine.hold();
    start_gate(engine.port(),
               std::nullopt,
               {},
               {{"TILLGROVE_HEARTBEAT_INTERVAL_MS", "200"}, {"TILLGROVE_API", "http://127.0.0.1:9/api"}});
    ASSERT_TRUE(serving());
    // A phone's requests the engine holds: nothing the gate may close to make room.
    std::vector<Fd> held;
    for (int i = 0; i < 200; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(send_all(fd.get(), engine_request("GET", "/api/projects")));
        held.push_back(std::move(fd));
    }
    ASSERT_TRUE(wait_until([&] { return engine.heads() == 200; }, 20s)) << engine.heads();
    // The health probe's connection may still be closing on the gate's side.
    ASSERT_TRUE(wait_until([&] { return connections_on(pid_, port_) == held.size(); }, 10s))
        << connections_on(pid_, port_);
    // The limit drops below what the gate holds: no descriptor can be opened at all.
    auto const lowered = open_descriptors(pid_) - 50;
    auto const limit = std::to_string(lowered);
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(pid_) + " --nofile=" + limit + ":" + limit).c_str()), 0);

    // Many reports pass meanwhile; a connection is refused, never served.
    EXPECT_FALSE(gate_->wait_exit(4s)) << gate_->stderr_text();
    EXPECT_NE(health(port_), 200);
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();

    // Once connections end, the gate serves again under the lowered limit.
    engine.release();
    held.clear();
    EXPECT_TRUE(serving());
    EXPECT_FALSE(gate_->wait_exit(1s)) << gate_->stderr_text();
    // Before the engine ends: it waits for the gate's pooled connections to close.
    gate_->stop();
}

std::string const HealthRequest = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Sends pipelined health requests until the socket takes no more or the peer has gone.
void pipeline_health(int fd)
{
    static std::string const batch = []
    {
        std::string requests;
        for (int i = 0; i < 256; ++i)
        {
            requests += "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        return requests;
    }();
    for (;;)
    {
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        {
            return;
        }
    }
}

TEST_F(GateUnderAttack, AnswersStrangersNeverReadLeaveHealthAndAPhoneAnswered)
{
    ScriptedEngine engine;
    start_gate(engine.port(), 1024);
    ASSERT_TRUE(serving());
    std::string const phone = engine_request("GET", "/api/projects", "Connection: close\r\n");
    // The gate signs in to the engine once, before the attack.
    ASSERT_EQ(request_status(port_, phone), 200);

    // 600 strangers pipeline health requests and never read an answer: more than the 480 connections
    // the gate takes under 1,024 descriptors.
    auto const started = std::chrono::steady_clock::now();
    std::vector<Fd> strangers;
    for (int i = 0; i < 600; ++i)
    {
        auto fd = connect_stingy(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        pipeline_health(fd.get());
        strangers.push_back(std::move(fd));
    }
    // Topped up until the gate has stopped reading from them: each of its connections then holds
    // requests it has not read and answers the stranger has not taken, a write that waits.
    std::size_t stalled = 0;
    EXPECT_TRUE(wait_until(
        [&]
        {
            for (auto& fd : strangers)
            {
                pipeline_health(fd.get());
            }
            stalled = stalled_writes_on(pid_, port_);
            return stalled >= 400;
        },
        8s))
        << stalled << " of " << connections_on(pid_, port_) << " connections wait on a write";

    struct Row
    {
        char const* name;
        std::string request;
    };
    std::array<Row, 2> const rows{{{"health", HealthRequest}, {"a paired phone", phone}}};
    for (auto const at : {10s, 35s})
    {
        std::this_thread::sleep_until(started + at);
        for (auto const& row : rows)
        {
            EXPECT_EQ(status_within(port_, row.request, 2s), 200) << row.name << " at " << at.count() << " s";
        }
    }
    // Every write that took no byte for its deadline ends its connection; on a slow machine the last
    // of them began waiting late.
    std::size_t left = 0;
    EXPECT_TRUE(wait_until(
        [&]
        {
            left = stalled_writes_on(pid_, port_);
            return left == 0;
        },
        30s))
        << left << " connections still wait on a write";
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();
    // Before the engine ends: it waits for the gate's pooled connections to close.
    gate_->stop();
}

TEST_F(GateUnderAttack, ALimitLoweredUnderAnIdleFloodClosesIdleConnectionsUntilHealthIsAnswered)
{
    start_gate(free_port(), 1024);
    ASSERT_TRUE(serving());
    // 300 silent connections, well within the cap at 1,024 descriptors.
    std::vector<Fd> idle;
    for (int i = 0; i < 300; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        idle.push_back(std::move(fd));
    }
    ASSERT_TRUE(wait_until([&] { return connections_on(pid_, port_) == idle.size(); }, 10s))
        << connections_on(pid_, port_);

    // The limit drops below every descriptor number the gate holds: each accept fails for want of
    // descriptors, long before the silent connections' head deadline.
    constexpr unsigned Lowered = 200;
    std::size_t taken_below = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
    {
        taken_below += std::stoul(entry.path().filename().string()) < Lowered ? 1 : 0;
    }
    ASSERT_EQ(taken_below, Lowered) << "the gate's descriptors below the lowered limit";
    auto const limit = std::to_string(Lowered);
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(pid_) + " --nofile=" + limit + ":" + limit).c_str()), 0);

    std::string const window =
        "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-control: " +
        ControlKey + "\r\n\r\n";
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(status_within(port_, HealthRequest, 3s), 200) << "round " << round;
        EXPECT_EQ(status_within(port_, window, 3s), 200) << "round " << round;
    }
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();
}

// True when the peer has closed or reset the connection; does not wait.
bool closed_now(int fd)
{
    char byte = 0;
    auto const n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A paired phone's and the window's kept connections, idle after a request that showed their key, are
// the oldest the gate holds; strangers that never showed one give way before them, whether room is made
// at the cap or for the budget of bytes held by requests not yet authenticated.
TEST_F(GateUnderAttack, KeptConnectionsThatShowedAKeyOutliveStrangers)
{
    std::string const held_head =
        "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Held: " + std::string(60 * 1024, 'h');
    struct Row
    {
        char const* name;
        // The gate's descriptor limit: 1,024 caps it at 480 connections.
        std::optional<unsigned> descriptor_limit;
        std::optional<std::size_t> cap;
        // What each stranger sends, and how many of them must have been closed for room at least.
        std::string sent;
        std::size_t closed_at_least;
    };
    std::array<Row, 2> const rows{{
        {"600 idle strangers at the cap", 1024, 480, "", 600 + 2 - 480},
        // 36 MiB of heads against a budget of 32 MiB.
        {"600 strangers holding 60 KiB heads through the byte budget", std::nullopt, std::nullopt, held_head, 40},
    }};
    std::string const phone_request = engine_request("GET", "/api/projects");
    std::string const window_request =
        "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey + "\r\n\r\n";
    for (auto const& row : rows)
    {
        ScriptedEngine engine;
        start_gate(engine.port(), row.descriptor_limit);
        ASSERT_TRUE(serving()) << row.name;
        auto phone = connect_to(port_);
        auto window = connect_to(port_);
        ASSERT_TRUE(phone && window) << row.name;
        ASSERT_EQ(kept_request_status(phone.get(), phone_request), 200) << row.name;
        ASSERT_EQ(kept_request_status(window.get(), window_request), 200) << row.name;

        std::vector<Fd> strangers;
        for (int i = 1; i <= 600; ++i)
        {
            auto fd = connect_to(port_);
            ASSERT_TRUE(fd) << row.name << ", " << i << ": " << std::strerror(errno);
            // A stranger the gate closed meanwhile refuses the rest; that is the gate's right.
            (void)send_all(fd.get(), row.sent);
            strangers.push_back(std::move(fd));
            // At the cap, strangers come in groups small enough that each makes room rather than being
            // turned away while room is being made for others.
            if (row.cap && i % 16 == 0)
            {
                ASSERT_TRUE(wait_until([&] { return connections_on(pid_, port_) <= *row.cap; }, 10s))
                    << row.name << ", " << i << ": " << connections_on(pid_, port_);
            }
        }
        std::size_t closed = 0;
        EXPECT_TRUE(wait_until(
            [&]
            {
                closed = static_cast<std::size_t>(
                    std::count_if(strangers.begin(), strangers.end(), [](Fd& fd) { return closed_now(fd.get()); }));
                return closed >= row.closed_at_least;
            },
            20s))
            << row.name << ": " << closed << " strangers closed for room";
        EXPECT_EQ(kept_request_status(phone.get(), phone_request), 200) << row.name << ": the phone's connection";
        EXPECT_EQ(kept_request_status(window.get(), window_request), 200) << row.name << ": the window's connection";
        strangers.clear();
        // Before the engine ends: it waits for the gate's pooled connections to close.
        gate_->stop();
    }
}

// Keeps `count` idle connections open from `floods` threads, each having sent `sent` (nothing by default),
// opening a new one for each the gate closes, until it ends: a flood that stays past the gate's cap however
// fast the gate makes room.
class IdleFlood
{
  public:
    IdleFlood(std::uint16_t port, int floods, int count, std::string const& sent = {})
    {
        for (int t = 0; t < floods; ++t)
        {
            threads_.emplace_back(
                [this, port, sent, share = count / floods]
                {
                    std::vector<Fd> held(static_cast<std::size_t>(share));
                    while (!stopping_.load())
                    {
                        for (auto& fd : held)
                        {
                            if (!fd || closed_now(fd.get()))
                            {
                                fd = connect_to(port);
                                if (fd && !sent.empty())
                                {
                                    // The gate may close it at once: a failed send is its close.
                                    (void)send_all(fd.get(), sent);
                                }
                                ++opened_;
                            }
                        }
                    }
                });
        }
    }
    ~IdleFlood()
    {
        stopping_ = true;
        for (auto& thread : threads_)
        {
            thread.join();
        }
    }
    IdleFlood(IdleFlood const&) = delete;
    IdleFlood& operator=(IdleFlood const&) = delete;

    [[nodiscard]] int opened() const { return opened_.load(); }

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<int> opened_{0};
    std::vector<std::thread> threads_;
};

// A phone on a slow link sends its head in pieces while strangers keep the gate past its cap with idle
// connections: what has sent nothing gives way before a head that is arriving.
TEST_F(GateUnderAttack, SlowHeadsOfPhonesAreAnsweredUnderAnIdleFloodPastTheCap)
{
    ScriptedEngine engine;
    start_gate(engine.port(), 1024);
    ASSERT_TRUE(serving());
    // The gate signs in to the engine once, before the attack.
    ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);

    // Eight floods, 128 connections past the 480 the gate takes under 1,024 descriptors, each reconnecting
    // at once when the gate closes it.
    IdleFlood flood(port_, 8, 480 + 128);
    ASSERT_TRUE(wait_until([&] { return flood.opened() > 480 + 128 + 480; }, 20s))
        << flood.opened() << ": the gate makes room for the flood";

    std::array<std::string, 3> const pieces{
        "GET /api/projects HTTP/1.1\r\n",
        "Host: x\r\nAccept: application/json\r\n",
        "Connection: close\r\nx-tillgrove-key: " + PhoneKey + "\r\n\r\n",
    };
    constexpr int Phones = 4;
    constexpr int Each = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> phones;
    for (int p = 0; p < Phones; ++p)
    {
        phones.emplace_back(
            [&]
            {
                for (int i = 0; i < Each; ++i)
                {
                    auto fd = connect_to(port_);
                    bool sent = static_cast<bool>(fd);
                    for (std::size_t piece = 0; sent && piece < pieces.size(); ++piece)
                    {
                        if (piece > 0)
                        {
                            // The link's pace: this test shows what the gate does meanwhile.
                            std::this_thread::sleep_for(300ms);
                        }
                        sent = send_all(fd.get(), pieces[piece]);
                    }
                    answered += sent && status_of(read_until_closed(fd.get(), 10s)) == 200 ? 1 : 0;
                }
            });
    }
    for (auto& phone : phones)
    {
        phone.join();
    }
    // Nine in ten at least (40 of 40 here, 39 beside eight busy processes; refusing whatever comes while
    // room is being made answered 21 to 30): a phone whose first piece comes only after the gate took its
    // connection is still refused like a silent one while the flood keeps room in flight.
    EXPECT_GE(answered.load() * 10, Phones * Each * 9) << answered.load() << " of " << Phones * Each << " answered";
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();
    // Before the engine ends: it waits for the gate's pooled connections to close.
    gate_->stop();
}

// Strangers that send nothing, one byte of a head or a part of one, reconnecting at once, past the cap:
// what they send buys them no room that a fresh request needs, so health, the control API and a paired
// phone's request are answered whatever the flood.
TEST_F(GateUnderAttack, FreshRequestsAreAnsweredUnderStrangerFloodsPastTheCap)
{
    ScriptedEngine engine;
    start_gate(engine.port(), 2048);
    ASSERT_TRUE(serving());
    // The gate signs in to the engine once, before the attack.
    ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);

    struct Flood
    {
        char const* name;
        std::string sent;
    };
    std::array<Flood, 3> const floods{{
        {"one byte", "G"},
        {"a partial head", "GET /api/projects HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n"},
        {"silent", ""},
    }};
    struct Row
    {
        char const* name;
        std::string request;
    };
    std::array<Row, 3> const rows{{
        {"health", "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"control API",
         "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-control: " +
             ControlKey + "\r\n\r\n"},
        {"phone", engine_request("GET", "/api/projects", "Connection: close\r\n")},
    }};
    for (auto const& kind : floods)
    {
        IdleFlood flood(port_, 3, 3 * 500, kind.sent);
        ASSERT_TRUE(wait_until([&] { return flood.opened() > 2 * 3 * 500; }, 30s))
            << kind.name << ": " << flood.opened() << ": the gate makes room for the flood";
        std::array<int, rows.size()> failed{};
        constexpr int Looks = 10;
        for (int look = 0; look < Looks; ++look)
        {
            std::this_thread::sleep_for(1s);
            for (std::size_t i = 0; i < rows.size(); ++i)
            {
                failed[i] += status_within(port_, rows[i].request, 3s, false) == 200 ? 0 : 1;
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            EXPECT_LE(failed[i], 1) << kind.name << ", " << rows[i].name << ": " << failed[i] << " of " << Looks
                                    << " fresh looks failed";
        }
    }
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();
    // Before the engine ends: it waits for the gate's pooled connections to close.
    gate_->stop();
}

// A phone removed, or every phone once the gate is paused, loses the standing its key gave its open
// connections: a kept connection waiting for its next request is closed at once, while another phone's
// (after a removal) and the window's (after a pause) are still served.
TEST_F(GateUnderAttack, KeptConnectionsOfARemovedOrPausedPhoneAreClosed)
{
    std::string const second_key = "tgk_" + std::string(43, 'S');
    std::string const control = "x-tillgrove-control: " + ControlKey + "\r\n";
    struct Row
    {
        char const* name;
        std::string withdrawal;
        // A kept connection that must still be served afterwards, and its request.
        std::string survivor;
    };
    std::string const window_request = "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\n" + control + "\r\n";
    std::string const second_request =
        "GET /api/projects HTTP/1.1\r\nHost: x\r\nx-tillgrove-key: " + second_key + "\r\n\r\n";
    std::array<Row, 2> const rows{{
        {"removal",
         "DELETE /__tillgrove/control/phones/0011223344556677 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + control +
             "\r\n",
         second_request},
        {"pause",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 15\r\n" +
             control + "\r\n{\"paused\":true}",
         window_request},
    }};
    for (auto const& row : rows)
    {
        sandbox_.write("data/phones.json",
                       R"([{"id":"0011223344556677","name":"A","key_sha256":")" + core::sha256_hex(PhoneKey) +
                           R"(","added_at":1,"last_seen":null},{"id":"8899aabbccddeeff","name":"B","key_sha256":")" +
                           core::sha256_hex(second_key) + R"(","added_at":1,"last_seen":null}])");
        ScriptedEngine engine;
        start_gate(engine.port());
        ASSERT_TRUE(serving()) << row.name;
        auto phone = connect_to(port_);
        auto survivor = connect_to(port_);
        ASSERT_TRUE(phone && survivor) << row.name;
        ASSERT_EQ(kept_request_status(phone.get(), engine_request("GET", "/api/projects")), 200) << row.name;
        ASSERT_EQ(kept_request_status(survivor.get(), row.survivor), 200) << row.name;

        ASSERT_EQ(request_status(port_, row.withdrawal), 204) << row.name;
        // Well within the 30 s a kept connection may otherwise wait for its next request.
        EXPECT_TRUE(closed_within(phone.get(), 5s)) << row.name << ": the phone's kept connection";
        EXPECT_EQ(kept_request_status(survivor.get(), row.survivor), 200) << row.name << ": still served";
        // Before the engine ends: it waits for the gate's pooled connections to close.
        gate_->stop();
    }
}

} // namespace
} // namespace tillgrove::test::attack
