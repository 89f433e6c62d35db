// The real gate binary's engine route attacked over real loopback sockets: removals and pauses racing
// a late engine's answers and upgrades, upgraded connections idle past every limit, gigabyte uploads,
// framing lines that never end and transfer codings that leave a body's length untold.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/gate_attack.h"
#include "support/processes.h"

namespace tillgrove::test::attack
{
namespace
{

// A phone's WebSocket upgrade of the engine's terminal.
std::string shell_upgrade()
{
    return engine_request("GET",
                          "/shell",
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
}

TEST_F(GateUnderAttack, RemovalOrPauseWhileTheEngineAnswersLeavesNothingDelivered)
{
    struct Row
    {
        char const* name;
        std::string control;
        int late_status;
    };
    std::array<Row, 2> const rows{{
        {"phone removed",
         "DELETE /__tillgrove/control/phones/0011223344556677 HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " +
             ControlKey + "\r\nContent-Length: 0\r\n\r\n",
         401},
        {"gate paused",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey +
             "\r\nContent-Length: 15\r\n\r\n{\"paused\":true}",
         503},
    }};
    for (auto const& row : rows)
    {
        ScriptedEngine engine;
        engine.hold();
        std::filesystem::remove(sandbox_.path("data/phones.json"));
        std::filesystem::remove(sandbox_.path("data/gate.json"));
        start_gate(engine.port());

        // Sixteen upgrades and a plain request, all waiting for the engine when the phone is withdrawn.
        std::vector<Fd> upgrades;
        for (int i = 0; i < 16; ++i)
        {
            auto fd = connect_to(port_);
            ASSERT_TRUE(fd);
            send_all(fd.get(), shell_upgrade());
            upgrades.push_back(std::move(fd));
        }
        auto plain = connect_to(port_);
        ASSERT_TRUE(plain);
        send_all(plain.get(), engine_request("GET", "/api/projects"));
        ASSERT_TRUE(wait_until([&] { return engine.heads() == 17; }, 30s)) << row.name << ": " << engine.heads();
        EXPECT_EQ(request_status(port_, row.control), 204) << row.name;
        engine.release();

        EXPECT_TRUE(wait_until([&] { return engine.upgrades_answered() == 16; }, 10s)) << row.name;
        for (auto& fd : upgrades)
        {
            bool closed = false;
            auto const got = read_until_closed(fd.get(), 5s, &closed);
            EXPECT_TRUE(closed) << row.name;
            EXPECT_EQ(got.find("101"), std::string::npos) << row.name << ": " << got;
        }
        EXPECT_TRUE(wait_until([&] { return engine.upgrades_open() == 0; }, 5s))
            << row.name << ": " << engine.upgrades_open() << " bridges still open";
        auto const late = read_until_closed(plain.get(), 5s);
        EXPECT_EQ(status_of(late), row.late_status) << row.name << ": " << late;
        gate_->stop();
    }
}

// An engine that takes a request on a kept connection and closes it unanswered (it restarted) may have
// done the request's work: only a request without effect is sent to it again, on a new connection; any
// other gets 502, and the engine has it once.
TEST_F(GateUnderAttack, AKeptConnectionClosedUnansweredSendsAgainOnlyRequestsWithoutEffect)
{
    struct Row
    {
        char const* name;
        std::string request;
        int status;
        // How often the engine had the request.
        int arrivals;
    };
    std::array<Row, 3> const rows{{
        {"an agent's task", engine_request("POST", "/api/agent", "Content-Length: 4\r\n") + "task", 502, 1},
        {"a deletion", engine_request("DELETE", "/api/projects/p"), 502, 1},
        {"a read", engine_request("GET", "/api/projects"), 200, 2},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptedEngine engine;
        start_gate(engine.port());
        ASSERT_TRUE(serving());
        // One phone connection: its requests run on one context, whose pool keeps the engine's connection.
        auto phone = connect_to(port_);
        ASSERT_TRUE(phone);
        ASSERT_EQ(kept_request_status(phone.get(), engine_request("GET", "/api/projects")), 200);
        ASSERT_EQ(engine.heads(), 1);
        engine.answer_once_per_connection();
        EXPECT_EQ(kept_request_status(phone.get(), row.request), row.status);
        EXPECT_EQ(engine.heads() - 1, row.arrivals);
        gate_->stop();
    }
}

TEST_F(GateUnderAttack, AnUpgradedConnectionIdleLongerThanEveryLimitStaysOpen)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    auto fd = connect_to(port_);
    ASSERT_TRUE(fd);
    send_all(fd.get(), shell_upgrade());
    ASSERT_TRUE(wait_until([&] { return engine.upgrades_open() == 1; }, 10s));
    // Longer than a head (20 s) or a kept-alive connection between requests (30 s) may take.
    EXPECT_FALSE(closed_within(fd.get(), 36s));
    EXPECT_EQ(engine.upgrades_open(), 1);
    fd = Fd();
    EXPECT_TRUE(wait_until([&] { return engine.upgrades_open() == 0; }, 5s)) << "the phone's close reaches the engine";
}

TEST_F(GateUnderAttack, AGigabyteUploadStreamsThroughWithBoundedMemory)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    struct Row
    {
        char const* name;
        std::uint64_t size;
        bool chunked;
    };
    std::array<Row, 2> const rows{{
        {"with a length", std::uint64_t{1} << 30, false},
        {"in chunks", std::uint64_t{64} << 20, true},
    }};
    for (auto const& row : rows)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        std::string const framing =
            row.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(row.size) + "\r\n";
        ASSERT_TRUE(send_all(fd.get(), engine_request("POST", "/api/upload", framing)));
        PeakMemory memory(pid_);
        std::string const block(1 << 20, 'u');
        bool sent = true;
        for (std::uint64_t done = 0; sent && done < row.size; done += block.size())
        {
            if (row.chunked)
            {
                sent = send_all(fd.get(), "100000\r\n") && send_all(fd.get(), block) && send_all(fd.get(), "\r\n");
            }
            else
            {
                sent = send_all(fd.get(), block);
            }
        }
        if (row.chunked)
        {
            sent = sent && send_all(fd.get(), "0\r\n\r\n");
        }
        auto const answer = read_until_closed(fd.get(), 2s);
        auto const peak = memory.stop();
        EXPECT_TRUE(sent) << row.name;
        EXPECT_EQ(status_of(answer), 200) << row.name << ": " << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(row.size))) << row.name << ": " << answer;
        // The bound: 64 MiB above the idle gate for an upload of up to a gigabyte.
        EXPECT_LT(peak - idle_mib, 64) << row.name << ": idle " << idle_mib << " MiB, peak " << peak << " MiB";
    }
    auto const bodies = engine.bodies();
    EXPECT_EQ(bodies, (std::vector<std::uint64_t>{std::uint64_t{1} << 30, std::uint64_t{64} << 20}));
}

// Sends the head and then `body_start`, then `filler` again and again until `total` bytes have gone or
// the gate stops taking them; the bytes that went.
std::uint64_t
send_endless(std::uint16_t port, std::string const& head, std::string const& body_start, std::uint64_t total)
{
    auto fd = connect_to(port);
    if (!fd || !send_all(fd.get(), head) || !send_all(fd.get(), body_start))
    {
        return 0;
    }
    std::string const filler(1 << 20, 'e');
    std::uint64_t sent = 0;
    while (sent < total && send_all(fd.get(), filler))
    {
        sent += filler.size();
    }
    return sent;
}

TEST_F(GateUnderAttack, FramingLinesThatNeverEndAreCutWithBoundedMemory)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    ASSERT_EQ(request_status(port_, engine_request("GET", "/api/projects", "Connection: close\r\n")), 200);
    auto const idle_mib = resident_mib(pid_);
    auto const bodies_before = engine.bodies().size();

    struct Row
    {
        char const* name;
        std::string head;
        std::string body_start;
    };
    constexpr std::string_view Chunked = "Transfer-Encoding: chunked\r\n";
    std::string const pair = "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\n" + std::string(Chunked) + "\r\n";
    std::array<Row, 4> const rows{{
        {"a stranger's pairing body, a size line's extension", pair, "1;e="},
        {"a stranger's body drained after its refusal, a size line",
         "POST /api/projects HTTP/1.1\r\nHost: x\r\n" + std::string(Chunked) + "\r\n",
         "0"},
        {"a stranger's pairing body, a trailer line", pair, "0\r\nX-Trailer: "},
        {"a paired phone's body for the engine, a size line's extension",
         engine_request("POST", "/api/upload", std::string(Chunked)),
         "5\r\nabcde\r\n1;e="},
    }};
    constexpr std::uint64_t Total = std::uint64_t{500} << 20;
    PeakMemory memory(pid_);
    std::array<std::uint64_t, rows.size()> sent{};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        senders.emplace_back([&, i] { sent[i] = send_endless(port_, rows[i].head, rows[i].body_start, Total); });
    }
    for (auto& sender : senders)
    {
        sender.join();
    }
    auto const peak = memory.stop();
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_LT(sent[i], Total) << rows[i].name << ": the gate took all of it";
    }
    EXPECT_LT(peak - idle_mib, 100) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
    EXPECT_EQ(engine.bodies().size(), bodies_before) << "nothing more reached the engine";
    EXPECT_TRUE(serving());
    // Before the engine ends: it waits for the gate's pooled connections to close.
    gate_->stop();
}

TEST_F(GateUnderAttack, ATransferCodingNotEndingInChunkedIsRefusedAndNothingBehindItIsServed)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());

    struct Row
    {
        char const* name;
        std::string head;
    };
    std::array<Row, 4> const rows{{
        {"gzip to health", "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"chunked then gzip to pairing",
         "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        {"gzip to the engine", engine_request("POST", "/api/projects", "Transfer-Encoding: gzip\r\n")},
        {"gzip beside a length to the engine",
         engine_request("POST", "/api/projects", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n")},
    }};
    // What a reader of the first request as bodiless would take for a request of its own.
    std::string const behind = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto const& row : rows)
    {
        auto const answer = exchange_raw(port_, row.head + behind);
        EXPECT_EQ(status_of(answer), 400) << row.name << ": " << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"framing\"}")) << row.name << ": " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << row.name << ": a second answer: " << answer;
    }
    EXPECT_EQ(engine.heads(), 0) << "nothing reached the engine";
    gate_->stop();
}

} // namespace
} // namespace tillgrove::test::attack
