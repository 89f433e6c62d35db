// The router and the connection loop, against an in-process gate on a real loopback socket.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/gate_state.h"
#include "gate/http/connection.h"
#include "gate/http/target.h"
#include "gate/routes/router.h"
#include "gate/settings.h"

namespace tillgrove::gate
{
namespace
{

namespace http = boost::beast::http;
namespace net = boost::asio;

// Blocked paths are matched the way the rows show the engine reading them: percent escapes are
// decoded (escaped slashes included), case is ignored, . and .. segments are resolved, and
// repeated or trailing slashes are dropped. The gate's own paths match byte for byte: health and
// pair only exactly, control only with its trailing slash, and screen exactly or under
// "/__screen/". A stray % with no escape after it, any extra text, or an empty path all go to the
// engine.
TEST(GateRouter, MatchesPathsByteForByteButBlockedRoutesAsTheEngineReadsThem)
{
    struct Row
    {
        char const* path;
        Route route;
    };
    // The 35 is written by hand and equals the number of rows; a shorter list would leave trailing
    // rows with a null path.
    std::array<Row, 35> const rows{{
        {"/api/auth/login", Route::Blocked},
        {"/api/auth/register", Route::Blocked},
        {"/api/auth/login/", Route::Blocked},
        {"/api/auth/login//", Route::Blocked},
        {"/api/auth/LOGIN", Route::Blocked},
        {"/API/AUTH/LOGIN", Route::Blocked},
        {"/api/auth/Login", Route::Blocked},
        {"/api/auth/%6cogin", Route::Blocked},
        {"/api/auth/%4C%4F%47%49%4E", Route::Blocked},
        {"/api%2Fauth%2Fregister", Route::Blocked},
        {"/api/./auth/login", Route::Blocked},
        {"/api/x/../auth/login", Route::Blocked},
        {"/api/auth/login/.", Route::Blocked},
        {"/../api/auth/register/", Route::Blocked},
        {"/api/auth/login/x/..", Route::Blocked},
        {"/api/auth//login", Route::Blocked},
        {"//api//auth//register", Route::Blocked},
        {"/api/auth/.//login/", Route::Blocked},
        {"/api/auth%2F%2Flogin", Route::Blocked},
        {"/api/auth/loginx", Route::Engine},
        {"/api/auth/login.json", Route::Engine},
        {"/api/auth/login%", Route::Engine},
        {"/api/auth/login/x", Route::Engine},
        {"/__tillgrove/health", Route::Health},
        {"/__tillgrove/health/", Route::Engine},
        {"/__tillgrove/pair", Route::Pair},
        {"/__tillgrove/pair/", Route::Engine},
        {"/__tillgrove/control/", Route::Control},
        {"/__tillgrove/control/status", Route::Control},
        {"/__tillgrove/control", Route::Engine},
        {"/__screen", Route::Screen},
        {"/__screen/", Route::Screen},
        {"/__screen/novnc/core/rfb.js", Route::Screen},
        {"/__screenX", Route::Engine},
        {"", Route::Engine},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(match_route(row.path), row.route) << row.path;
    }
    // split_target drops the scheme and authority of an absolute target and splits off the query.
    // "/a?" gives a query that is present but empty, "/a" gives none, and an empty path becomes
    // "/".
    EXPECT_EQ(split_target("http://example.com/api/auth/login?x=1").path, "/api/auth/login");
    EXPECT_EQ(split_target("/a?").query, std::optional<std::string_view>(""));
    EXPECT_EQ(split_target("/a").query, std::nullopt);
    EXPECT_EQ(split_target("?x").path, "/");
}

// One request of the route table, with the answer it must get.
struct RouteRow
{
    char const* name;
    http::verb method;
    std::string target; // "{KEY}": a paired phone's key; "{KEY_AFTER_PREFIX}": its part after "tgk_"
    std::vector<std::pair<std::string, std::string>> headers;
    // Written to the settings file before the row's request is sent.
    bool paused;
    unsigned status;
    std::string body;     // exact, or a prefix when it ends in "..."
    char const* computer; // x-tillgrove-computer, nullptr: absent
};

// Fills in the first "{KEY}" and the first "{KEY_AFTER_PREFIX}"; 5 and 18 are the lengths of the
// placeholders. The second takes the key without its first four characters, so
// "tgk%5F{KEY_AFTER_PREFIX}" rebuilds the key with its underscore escaped. Neither placeholder
// contains the other, so the order of the two replacements does not matter.
std::string with_key(std::string text, std::string const& key)
{
    if (auto at = text.find("{KEY}"); at != std::string::npos)
    {
        text.replace(at, 5, key);
    }
    if (auto at = text.find("{KEY_AFTER_PREFIX}"); at != std::string::npos)
    {
        text.replace(at, 18, key.substr(4));
    }
    return text;
}

TEST(GateRouter, RouteTableWithItsChecksInOrder)
{
    std::string const unpaired = R"({"error":"unpaired"})";
    std::string const paused = R"({"error":"paused"})";
    std::string const engine = R"({"error":"engine","message":"The engine didn't answer: ...)";
    // The rows fix the order of checks. A fragment anywhere in the target is refused with 400
    // before routing, even on blocked and paused paths. Blocked paths come next, before the key
    // and pause checks. Health answers any method, paused or not. Pair checks its method before
    // the pause. Screen and engine paths check the key before the pause. A key is read from
    // "Bearer" (capital B, with any spaces around the key), from x-tillgrove-key, or from a
    // decoded token query parameter, and the first key found decides.
    std::vector<RouteRow> const rows{
        {"blocked login, any method, query, key and pause",
         http::verb::delete_,
         "/api/auth/login?a=b",
         {{"x-tillgrove-key", "{KEY}"}},
         true,
         403,
         R"({"error":"blocked"})",
         nullptr},
        {"blocked register", http::verb::post, "/api/auth/register", {}, false, 403, R"({"error":"blocked"})", nullptr},
        {"login as the engine reads it: a trailing slash, escapes, any case",
         http::verb::post,
         "/API/auth/%4Cogin/",
         {},
         false,
         403,
         R"({"error":"blocked"})",
         nullptr},
        {"a longer path past login is an engine path",
         http::verb::post,
         "/api/auth/login/x",
         {},
         false,
         401,
         unpaired,
         "unpaired"},
        {"health", http::verb::get, "/__tillgrove/health", {}, false, 200, R"({"ok":true,"paused":false})", nullptr},
        {"health while paused",
         http::verb::put,
         "/__tillgrove/health",
         {},
         true,
         200,
         R"({"ok":true,"paused":true})",
         nullptr},
        {"health with a slash is an engine path",
         http::verb::get,
         "/__tillgrove/health/",
         {},
         false,
         401,
         unpaired,
         "unpaired"},
        {"pair: method before pause",
         http::verb::get,
         "/__tillgrove/pair",
         {},
         true,
         405,
         R"({"error":"method"})",
         nullptr},
        {"pair while paused", http::verb::post, "/__tillgrove/pair", {}, true, 503, paused, "paused"},
        {"a fragment is refused before any route",
         http::verb::post,
         "/api/auth/login#x",
         {{"x-tillgrove-key", "{KEY}"}},
         false,
         400,
         R"({"error":"target"})",
         nullptr},
        {"a fragment after a slash",
         http::verb::post,
         "/api/auth/login/#",
         {},
         false,
         400,
         R"({"error":"target"})",
         nullptr},
        {"a fragment on health",
         http::verb::get,
         "/__tillgrove/health#",
         {},
         false,
         400,
         R"({"error":"target"})",
         nullptr},
        {"a fragment in the query", http::verb::get, "/api/x?a=#b", {}, true, 400, R"({"error":"target"})", nullptr},
        {"pair with a slash is an engine path",
         http::verb::post,
         "/__tillgrove/pair/",
         {},
         false,
         401,
         unpaired,
         "unpaired"},
        {"control without the slash is an engine path",
         http::verb::get,
         "/__tillgrove/control",
         {},
         false,
         401,
         unpaired,
         "unpaired"},
        {"screen without a key, paused: key first", http::verb::get, "/__screen", {}, true, 401, unpaired, "unpaired"},
        {"screen with a key while paused",
         http::verb::get,
         "/__screen/",
         {{"x-tillgrove-key", "{KEY}"}},
         true,
         503,
         paused,
         "paused"},
        {"screen-like prefix is an engine path", http::verb::get, "/__screenX", {}, false, 401, unpaired, "unpaired"},
        {"engine without a key, paused: key first",
         http::verb::get,
         "/api/projects",
         {},
         true,
         401,
         unpaired,
         "unpaired"},
        {"engine with a key while paused",
         http::verb::get,
         "/api/projects?token={KEY}",
         {},
         true,
         503,
         paused,
         "paused"},
        {"engine with a key goes to the engine",
         http::verb::get,
         "/api/projects",
         {{"authorization", "Bearer   {KEY}  "}},
         false,
         502,
         engine,
         nullptr},
        {"engine with a lower-case bearer",
         http::verb::get,
         "/api/projects",
         {{"authorization", "bearer {KEY}"}},
         false,
         401,
         unpaired,
         "unpaired"},
        {"engine with an escaped key in the query",
         http::verb::get,
         "/x?token=tgk%5F{KEY_AFTER_PREFIX}",
         {},
         false,
         502,
         engine,
         nullptr},
        {"a bad first token pair decides",
         http::verb::get,
         "/x?token=tgk_bad&token={KEY}",
         {},
         false,
         401,
         unpaired,
         "unpaired"},
        {"a wrong bearer key beats a valid header",
         http::verb::get,
         "/x",
         {{"authorization", "Bearer tgk_wrong"}, {"x-tillgrove-key", "{KEY}"}},
         false,
         401,
         unpaired,
         "unpaired"},
    };

    // One gate and one paired phone serve all rows in turn. No engine listens, so a request the
    // gate lets through gets the 502 engine refusal.
    test::GateHarness gate;
    gate.start();
    auto const key = gate.add_phone();
    for (auto const& row : rows)
    {
        // Each row sets the pause itself, so no row depends on the one before it.
        ASSERT_TRUE(save_paused(gate.state().switches, gate.state().settings_path, row.paused));
        auto headers = row.headers;
        for (auto& h : headers)
        {
            h.second = with_key(h.second, key);
        }
        auto const target = with_key(row.target, key);
        // A new connection for each row.
        test::Client client(gate.port());
        auto answer = client.request(row.method, target, headers);
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->result_int(), row.status) << row.name;
        // A body ending in "..." is checked only as a prefix, because the engine refusal's message
        // continues past the part given.
        if (row.body.ends_with("..."))
        {
            EXPECT_TRUE(answer->body().starts_with(row.body.substr(0, row.body.size() - 3)))
                << row.name << ": " << answer->body();
        }
        else
        {
            EXPECT_EQ(answer->body(), row.body) << row.name;
        }
        // Every answer in the table, refusals included, is JSON.
        EXPECT_EQ((*answer)[http::field::content_type], "application/json") << row.name;
        if (row.computer == nullptr)
        {
            EXPECT_EQ(answer->count("x-tillgrove-computer"), 0u) << row.name;
        }
        else
        {
            EXPECT_EQ((*answer)["x-tillgrove-computer"], row.computer) << row.name;
        }
    }
}

// One kept-alive connection carries all the requests, so a key accepted earlier on it is checked
// again on every request. After the first phone is removed from the store, its key gets 401 on the
// same connection, while the second phone's key still passes.
TEST(GateRouter, EveryRequestOfAKeptAliveConnectionIsCheckedAgainstTheCurrentPhones)
{
    // Nothing listens on the engine's port: a key that passes gets 502, one that doesn't gets 401.
    test::GateHarness gate;
    gate.start();
    auto const first = gate.add_phone("First");
    auto const second = gate.add_phone("Second");
    test::Client client(gate.port());
    auto status_with = [&](std::string const& key)
    {
        auto answer = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
        // 0 stands for no answer and fails every expectation below.
        return answer ? answer->result_int() : 0u;
    };
    EXPECT_EQ(status_with(first), 502u);
    EXPECT_EQ(status_with(second), 502u);
    EXPECT_EQ(status_with(first), 502u);
    {
        std::lock_guard lock(gate.state().phone_store.mutex);
        auto& store = gate.state().phone_store.value;
        // Removed under the store's mutex. The id is copied into a string of its own first, so the
        // argument does not refer into the element being removed. The expectations below take the
        // front entry to be the first phone added.
        ASSERT_TRUE(remove_phone(store, std::string(store.phones.front().id)));
    }
    EXPECT_EQ(status_with(first), 401u);
    EXPECT_EQ(status_with(second), 502u);
    // The first key with one character appended is refused, so a key that matches only as a prefix
    // does not pass.
    EXPECT_EQ(status_with(first + "x"), 401u);
}

TEST(GateRouter, NoContentAnswerHasNoBodyAndNoContentType)
{
    // A 204 carries neither Content-Type nor Content-Length.
    auto const answer = no_content_answer();
    EXPECT_EQ(answer.result(), http::status::no_content);
    EXPECT_TRUE(answer.body().empty());
    EXPECT_EQ(answer.count(http::field::content_type), 0u);
    EXPECT_EQ(answer.count(http::field::content_length), 0u);
}

// refuse() builds JSON error answers. Only Save and Engine put the given text into a message
// field, and NotFound ignores it. Engine maps to 502 and Timeout to 408, and a Control refusal has
// no x-tillgrove-computer header.
TEST(GateRouter, ErrorAnswersCarryAMessageOnlyForSaveAndEngine)
{
    EXPECT_EQ(refuse(Refusal::Save, "disk full").body(), R"({"error":"save","message":"disk full"})");
    EXPECT_EQ(refuse(Refusal::Engine, "x").result(), http::status::bad_gateway);
    EXPECT_EQ(refuse(Refusal::NotFound, "ignored").body(), R"({"error":"not found"})");
    EXPECT_EQ(refuse(Refusal::NotAWebSocket).body(), R"({"error":"not a WebSocket"})");
    EXPECT_EQ(refuse(Refusal::Control).count("x-tillgrove-computer"), 0u);
    EXPECT_EQ(refuse(Refusal::Timeout).result(), http::status::request_timeout);
}

// One write holds three requests. The first is a POST to health whose 5-byte body is "GET /",
// which must be skipped by its length rather than read as the start of a request. The second
// carries a chunked body to a blocked path; it is refused with 403 and must also be read past. The
// third is answered normally, and all three come back in order.
TEST(GateConnection, PipelinedRequestsAndUnreadBodiesKeepTheirBoundaries)
{
    test::GateHarness gate;
    gate.start();
    test::Client client(gate.port());
    // A body no route reads, then a pipelined request in the same write: both are answered in order.
    client.send_raw("POST /__tillgrove/health HTTP/1.1\r\nHost: g\r\nContent-Length: 5\r\n\r\nGET /"
                    "PUT /api/auth/login HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                    "GET /__tillgrove/health HTTP/1.1\r\nHost: g\r\n\r\n");
    auto first = client.read();
    auto second = client.read();
    auto third = client.read();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->result_int(), 200u);
    EXPECT_EQ(second->result_int(), 403u);
    EXPECT_EQ(third->body(), R"({"ok":true,"paused":false})");
    // No close within 100 ms: answering does not end an HTTP/1.1 connection.
    EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(100))) << "keep-alive holds the connection";
}

TEST(GateConnection, HeadGetsTheHeadOnlyAndHttp10Closes)
{
    test::GateHarness gate;
    gate.start();
    {
        test::Client client(gate.port());
        auto head = client.request(http::verb::head, "/__tillgrove/health");
        ASSERT_TRUE(head);
        // 26 is the length of {"ok":true,"paused":false}, the body that a GET gets. HEAD reports
        // that length but sends no body, which the next request on the same connection confirms by
        // parsing cleanly.
        EXPECT_EQ((*head)[http::field::content_length], "26");
        auto next = client.request(http::verb::get, "/__tillgrove/health");
        ASSERT_TRUE(next) << "no body bytes were sent after the head";
        EXPECT_EQ(next->body(), R"({"ok":true,"paused":false})");
    }
    {
        test::Client client(gate.port());
        // An HTTP/1.0 request with no keep-alive header, so the gate closes the connection after
        // answering.
        client.send_raw("GET /__tillgrove/health HTTP/1.0\r\n\r\n");
        auto answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), R"({"ok":true,"paused":false})");
        EXPECT_TRUE(client.closed_within(std::chrono::milliseconds(2000)));
    }
}

// A 60 KiB head is served, and a 70 KiB head ends the connection without an answer, so the limit
// lies between the two.
TEST(GateConnection, RequestHeadIsLimitedTo64KiB)
{
    test::GateHarness gate;
    gate.start();
    {
        test::Client client(gate.port());
        auto answer = client.request(http::verb::get, "/__tillgrove/health", {{"cookie", std::string(60 * 1024, 'c')}});
        ASSERT_TRUE(answer) << "a 60 KiB head is served";
        EXPECT_EQ(answer->result_int(), 200u);
    }
    {
        test::Client client(gate.port());
        client.send_raw("GET /__tillgrove/health HTTP/1.1\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n");
        EXPECT_FALSE(client.read()) << "a head past the limit ends the connection without an answer";
    }
}

// A connection with an unfinished request line waits for more bytes without holding up the accept
// and answer of a second connection.
TEST(GateConnection, IdleConnectionsDoNotBlockOthers)
{
    test::GateHarness gate;
    gate.start();
    test::Client idle(gate.port());
    idle.send_raw("GET /__tillgrove/heal");
    test::Client other(gate.port());
    auto answer = other.request(http::verb::get, "/__tillgrove/health");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
}

// Every context accepts connections of its own on the shared port, and a connection is counted among
// the open ones while it lasts. Idle between requests, each waits unproven in its own context's watch.
TEST(GateConnection, EveryContextAcceptsConnectionsAndTheyAreCountedWhileTheyLast)
{
    test::GateHarness gate;
    gate.start();
    // watches holds one watch per context, each counting its idle connections through unproven();
    // open_connections counts the connections that are open.
    auto& serving = gate.state().serving;
    auto const waiting = [&]
    {
        std::vector<std::size_t> counts;
        for (auto const& watch : serving.watches)
        {
            counts.push_back(watch->unproven());
        }
        return counts;
    };
    {
        std::vector<std::unique_ptr<test::Client>> clients;
        // 24 connections, each answered once and kept open.
        for (int i = 0; i < 24; ++i)
        {
            clients.push_back(std::make_unique<test::Client>(gate.port()));
            ASSERT_TRUE(clients.back()->request(http::verb::get, "/__tillgrove/health"));
        }
        EXPECT_EQ(serving.open_connections.now.load(), 24u);
        std::vector<std::size_t> counts;
        // A connection joins its context's watch only after its answer is written, so the sum is
        // polled for up to about 1 s.
        for (int i = 0; i < 100; ++i)
        {
            counts = waiting();
            if (std::accumulate(counts.begin(), counts.end(), std::size_t{0}) == 24)
            {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(counts.size(), 3u);
        // How the 24 spread over the three contexts is not fixed; only their sum is.
        EXPECT_EQ(counts[0] + counts[1] + counts[2], 24u);
    }
    // The listener wakes an idle context, so connections to an idle gate may all go to one. Each context in
    // turn is left the only one idle (the others held by a task), and the connection made then is accepted
    // and served there: none is without a listener of its own.
    ASSERT_EQ(gate.contexts(), 3u);
    // True when no connection waits in any watch.
    auto const none_waiting = [&]
    {
        auto const counts = waiting();
        return std::accumulate(counts.begin(), counts.end(), std::size_t{0}) == 0;
    };
    // For each context in turn: wait until the earlier connections are gone, hold the other two
    // contexts with a blocking task, connect, and check that only the idle context's count rises.
    for (std::size_t idle = 0; idle < gate.contexts(); ++idle)
    {
        // The connections before are gone from the counts first.
        for (int i = 0; i < 100 && !none_waiting(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(none_waiting()) << idle;
        std::promise<void> release;
        // A shared_future can be captured by value in both tasks, and each task blocks its
        // context's thread in wait() until release is set.
        auto const released = release.get_future().share();
        // Counts the tasks that have started, so the test knows both other contexts are held
        // before it connects.
        std::atomic<int> held{0};
        for (std::size_t i = 0; i < gate.contexts(); ++i)
        {
            if (i != idle)
            {
                net::post(gate.context(i),
                          [&held, released]
                          {
                              ++held;
                              released.wait();
                          });
            }
        }
        // Up to 200 waits of 5 ms for both held tasks to start.
        for (int i = 0; i < 200 && held.load() < 2; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(held.load(), 2) << idle;
        auto const before = waiting();
        test::Client client(gate.port());
        client.send_raw("GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n\r\n");
        // Answered, the connection waits for its next request in the watch of the context that served it.
        auto after = waiting();
        // Polled for up to about 1 s.
        for (int i = 0; i < 100 && after[idle] == before[idle]; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = waiting();
        }
        // Released before the read and the checks, so the held contexts resume even if an
        // expectation below fails.
        release.set_value();
        EXPECT_TRUE(client.read()) << idle;
        for (std::size_t i = 0; i < gate.contexts(); ++i)
        {
            // The idle context gained exactly one waiting connection, and the held contexts gained
            // none.
            EXPECT_EQ(after[i], before[i] + (i == idle ? 1 : 0)) << "context " << i << ", " << idle << " idle";
        }
    }
    // The gate sees the clients' ends a moment later.
    for (int i = 0; i < 100 && serving.open_connections.now.load() > 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the polling above, every connection of this test is counted out: the 24 from the first
    // part and the single one from each round.
    EXPECT_EQ(serving.open_connections.now.load(), 0u);
}

} // namespace
} // namespace tillgrove::gate
