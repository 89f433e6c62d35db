// The real gate binary forwarding phone requests after the engine closed its idle connections: the
// stand-in engine is Node's own HTTP server with its defaults, which closes a kept connection idle for
// 5 s, and tells each request it had; the real engine answers the last case.
#include <array>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/gate_attack.h"
#include "support/child_process.h"
#include "support/real_engine.h"

namespace tillgrove::test::attack
{
namespace
{

// Longer than Node's keepAliveTimeout (5 s), with a margin for its timer.
constexpr auto PastTheEnginesIdleLimit = 6500ms;

// Node's http.createServer with its defaults (tests/e2e/node_engine/engine.js), and what it was delivered.
class NodeEngine
{
  public:
    NodeEngine()
    {
        auto started = ChildProcess::start(
            ChildProcess::Options{{"node", TG_SOURCE_DIR "/tests/e2e/node_engine/engine.js"}, {}, {}, {}, true});
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started)
        {
            return;
        }
        process_ = std::move(*started);
        auto const line = process_.read_line(10s);
        EXPECT_TRUE(line && line->starts_with("port ")) << line.value_or("(nothing)");
        if (line && line->starts_with("port "))
        {
            port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
        }
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // How often each target was delivered, read until `count` deliveries came (within `limit`) and then
    // until none more came for a moment: a request sent twice is sent before its answer.
    std::map<std::string, int> delivered(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        auto const until = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            auto const wait =
                seen_ < count
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    : 300ms;
            auto const line = wait > 0ms ? process_.read_line(wait) : std::nullopt;
            if (!line)
            {
                return deliveries_;
            }
            // "delivered METHOD TARGET BYTES"
            auto const target_at = line->find(' ', 10) + 1;
            ++deliveries_[line->substr(target_at, line->find(' ', target_at) - target_at)];
            ++seen_;
        }
    }

  private:
    ChildProcess process_;
    std::uint16_t port_ = 0;
    std::map<std::string, int> deliveries_;
    std::size_t seen_ = 0;
};

std::string with_body(std::string const& method, std::string const& target)
{
    return engine_request(method, target, "Content-Type: application/json\r\nContent-Length: 2\r\n") + "{}";
}

// Each phone connection has had an answer, so each context serving one keeps as many idle engine
// connections as it had requests at once; the engine closes them all after 5 s. After the pause, a request
// with effect alone, then every method at once (four POSTs among them), each on a kept phone connection
// whose context's pool held a closed connection: every one is answered by the engine and delivered once.
TEST_F(GateUnderAttack, EveryMethodAfterTheEnginesIdleLimitIsAnsweredAndDeliveredOnce)
{
    NodeEngine engine;
    ASSERT_NE(engine.port(), 0);
    start_gate(engine.port());
    struct Row
    {
        char const* name;
        std::string request;
    };
    std::array<Row, 9> const rows{{
        {"/a/post-alone", with_body("POST", "/a/post-alone")},
        {"/a/put", with_body("PUT", "/a/put")},
        {"/a/patch", with_body("PATCH", "/a/patch")},
        {"/a/delete", engine_request("DELETE", "/a/delete")},
        {"/a/get", engine_request("GET", "/a/get")},
        {"/a/post-1", with_body("POST", "/a/post-1")},
        {"/a/post-2", with_body("POST", "/a/post-2")},
        {"/a/post-3", with_body("POST", "/a/post-3")},
        {"/a/post-4", with_body("POST", "/a/post-4")},
    }};
    std::vector<Fd> phones;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        phones.push_back(connect_to(port_));
        ASSERT_TRUE(phones.back());
    }
    // All at once, so that a context with several phones keeps several engine connections.
    auto const all_at_once = [&](std::size_t from, auto request_of)
    {
        std::vector<std::future<int>> statuses;
        for (std::size_t i = from; i < rows.size(); ++i)
        {
            statuses.push_back(std::async(std::launch::async,
                                          [fd = phones[i].get(), request = request_of(i)]
                                          { return kept_request_status(fd, request); }));
        }
        std::vector<int> got;
        for (auto& status : statuses)
        {
            got.push_back(status.get());
        }
        return got;
    };
    for (auto const status :
         all_at_once(0, [&](std::size_t i) { return engine_request("GET", "/warm/" + std::to_string(i)); }))
    {
        ASSERT_EQ(status, 200);
    }
    ASSERT_EQ(engine.delivered(rows.size()).size(), rows.size());

    std::this_thread::sleep_for(PastTheEnginesIdleLimit);
    EXPECT_EQ(kept_request_status(phones[0].get(), rows[0].request), 200) << rows[0].name;
    auto const statuses = all_at_once(1, [&](std::size_t i) { return rows[i].request; });
    for (std::size_t i = 1; i < rows.size(); ++i)
    {
        EXPECT_EQ(statuses[i - 1], 200) << rows[i].name;
    }
    auto const delivered = engine.delivered(2 * rows.size());
    for (auto const& row : rows)
    {
        EXPECT_EQ(delivered.contains(row.name) ? delivered.at(row.name) : 0, 1) << row.name;
    }

    // An engine that read a request with effect on a kept connection and closed it unanswered may have
    // done its work: the phone gets 502, and the engine had it once.
    EXPECT_EQ(kept_request_status(phones[0].get(), with_body("POST", "/drop/post")), 502);
    EXPECT_EQ(engine.delivered(2 * rows.size() + 1).at("/drop/post"), 1);
}

} // namespace
} // namespace tillgrove::test::attack
