// The loopback client against the stand-in service: what it sends and reads, what it refuses, its
// one kept connection, its deadline and cancellation, and that it needs no thread of its own.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/loopback_http_client.h"
#include "support/platform_stand_in.h"
#include "support/run_async.h"

namespace tillgrove::core
{
namespace
{

namespace net = boost::asio;
using nlohmann::json;
using test::PlatformStandIn;
using Outcome = base::Result<HttpAnswer, HttpError>;

json rules(json list)
{
    return json{{"rules", std::move(list)}};
}

HttpRequest get(std::string url)
{
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Sends one request from a coroutine on a fresh context, with a client made for that context.
Outcome send_once(HttpRequest request, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    return test::run_async(
        [](HttpRequest r, std::chrono::milliseconds d) -> net::awaitable<Outcome>
        {
            auto client = make_loopback_http_client(co_await net::this_coro::executor, HttpClientOptions{d});
            co_return co_await client->send(std::move(r));
        }(std::move(request), deadline));
}

// Runs one coroutine to its end on `io`, which may have run others before.
template <class T> T run_on(net::io_context& io, net::awaitable<T> task)
{
    std::optional<T> out;
    spawn_reported(
        io, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(task)); }, "task");
    io.restart();
    io.run();
    return std::move(*out);
}

// A client kept across several sends, each run to its end on the same context.
class KeptClient
{
  public:
    explicit KeptClient(std::chrono::milliseconds deadline = std::chrono::seconds(10))
        : client_(make_loopback_http_client(io_.get_executor(), HttpClientOptions{deadline}))
    {
    }

    Outcome send(HttpRequest request) { return run_on(io_, client_->send(std::move(request))); }

  private:
    net::io_context io_;
    std::shared_ptr<HttpClient> client_;
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(LoopbackHttpClient, SendsMethodsBodiesAndReadsAnswers)
{
    PlatformStandIn service(rules({{{"status", 201}, {"headers", {{"X-Answer", "yes"}}}, {"body", "made"}}}));
    KeptClient client;
    struct Row
    {
        char const* method;
        std::optional<std::string> body;
        char const* framing; // what the head must show about the body, or nullptr for no length at all
    };
    std::array const rows = {
        Row{"GET", std::nullopt, nullptr},
        Row{"POST", std::string(R"({"a":1})"), "content-length: 7"},
        Row{"POST", std::nullopt, "content-length: 0"},
        Row{"PATCH", std::string("x"), "content-length: 1"},
        Row{"DELETE", std::nullopt, nullptr},
        Row{"PUT", std::string(200'000, 'b'), "content-length: 200000"},
    };
    for (auto const& row : rows)
    {
        HttpRequest request{row.method, service.origin() + "/thing?q=1", {{"x-key", "key"}}, row.body, {}};
        auto r = client.send(request);
        ASSERT_TRUE(r) << row.method << ": " << r.error().message;
        EXPECT_EQ(r->status, 201);
        EXPECT_EQ(r->body, "made");
        EXPECT_EQ(r->header("x-answer"), "yes");
        EXPECT_FALSE(r->body_error);
    }
    auto const seen = service.requests();
    ASSERT_EQ(seen.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        auto const head = lower(seen[i]["head"].get<std::string>());
        EXPECT_EQ(seen[i]["method"], rows[i].method);
        EXPECT_EQ(seen[i]["target"], "/thing?q=1");
        EXPECT_EQ(seen[i]["body"], rows[i].body.value_or("")) << rows[i].method;
        EXPECT_NE(head.find("host: 127.0.0.1:" + std::to_string(service.port())), std::string::npos) << head;
        EXPECT_NE(head.find("x-key: key"), std::string::npos) << head;
        if (rows[i].framing != nullptr)
        {
            EXPECT_NE(head.find(rows[i].framing), std::string::npos) << rows[i].method << "\n" << head;
        }
        else
        {
            EXPECT_EQ(head.find("content-length"), std::string::npos) << rows[i].method << "\n" << head;
        }
    }

    // A redirect is the answer, never followed.
    service.set_script(rules({{{"status", 302}, {"headers", {{"Location", service.origin() + "/elsewhere"}}}}}));
    auto moved = client.send(get(service.origin() + "/moved"));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(service.requests().size(), rows.size() + 1);
}

// Whatever it can't send as asked is refused before anything leaves.
TEST(LoopbackHttpClient, RefusesWhatItDoesNotServeAndSendsNothing)
{
    PlatformStandIn service(rules({{{"body", "ok"}}}));
    auto const port = std::to_string(service.port());
    struct Row
    {
        char const* name;
        HttpRequest request;
    };
    auto with_header = [&](std::string name, std::string value, bool past_ascii = false)
    {
        HttpRequest r = get(service.origin() + "/h");
        r.headers.emplace_back(std::move(name), std::move(value));
        r.header_bytes_past_ascii = past_ascii;
        return r;
    };
    auto with_method = [&](std::string method)
    {
        HttpRequest r = get(service.origin() + "/m");
        r.method = std::move(method);
        return r;
    };
    HttpRequest to_file = get(service.origin() + "/f");
    to_file.body_file = std::filesystem::temp_directory_path() / "never-written";
    std::array const rows = {
        Row{"another host", get("http://localhost:" + port + "/x")},
        Row{"another loopback address", get("http://127.0.0.2:" + port + "/x")},
        Row{"https", get("https://127.0.0.1:" + port + "/x")},
        Row{"no port", get("http://127.0.0.1/x")},
        Row{"port 0", get("http://127.0.0.1:0/x")},
        Row{"a port past 65535", get("http://127.0.0.1:70000/x")},
        Row{"a port with a sign", get("http://127.0.0.1:+" + port + "/x")},
        Row{"a space in the target", get(service.origin() + "/a b")},
        Row{"a line break in the target", get(service.origin() + "/a\r\nX-Evil: 1")},
        Row{"a fragment", get(service.origin() + "/a#b")},
        Row{"a line break in a value", with_header("x-a", "1\r\nX-Evil: 1", true)},
        Row{"a byte past ASCII in a plain value", with_header("x-a", "k\xc3\xa9y")},
        Row{"a colon in a name", with_header("x:a", "1")},
        Row{"an empty name", with_header("", "1")},
        Row{"a method with a space", with_method("GET /x")},
        Row{"an empty method", with_method("")},
        Row{"an answer to a file", to_file},
    };
    for (auto const& row : rows)
    {
        auto r = send_once(row.request);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << row.name << ": " << r.error().message;
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(to_file.body_file.value_or("")));
}

// One connection carries every request while the peer keeps it; one the peer closed before answering
// is sent once more on a new connection, and only once.
TEST(LoopbackHttpClient, KeepsOneConnectionAndSendsAgainOnANewOneWhenThePeerClosedIt)
{
    PlatformStandIn service(rules({{{"body", "ok"}}}));
    KeptClient client;
    for (int i = 0; i < 3; ++i)
    {
        auto r = client.send(get(service.origin() + "/again"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "ok");
    }
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[1]["peer"], seen[0]["peer"]);
    EXPECT_EQ(seen[2]["peer"], seen[0]["peer"]);

    // The peer ends the kept connection instead of answering (as a restarted service looks).
    service.set_script(rules({{{"close", true}, {"times", 1}}, {{"body", "fresh"}}}));
    auto r = client.send(get(service.origin() + "/after-close"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "fresh");
    seen = service.requests();
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_EQ(seen[3]["peer"], seen[0]["peer"]);
    EXPECT_NE(seen[4]["peer"], seen[0]["peer"]);

    // A peer that closes every connection unanswered gets the request twice, then the client gives up.
    service.set_script(rules({{{"close", true}}}));
    auto refused = client.send(get(service.origin() + "/closing"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
    EXPECT_EQ(service.requests().size(), 7U);
    // On a new connection it is not sent again.
    auto fresh = send_once(get(service.origin() + "/closing"));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(service.requests().size(), 8U);

    // A peer that answers and then stalls mid-body never gets the request a second time.
    service.set_script(
        rules({{{"status", 200}, {"body", std::string(4000, 'x')}, {"stall", 0.2}, {"times", 1}}, {{"body", "ok"}}}));
    auto cut = client.send(get(service.origin() + "/cut"));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->body_error);
    EXPECT_EQ(cut->body, "");
    EXPECT_EQ(service.requests().size(), 9U);
    auto after = client.send(get(service.origin() + "/after-cut"));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "ok");
}

// Only a request without effect is sent again when the peer closes its kept connection unanswered: a
// peer may have acted on any other method before it closed. Part of an answer head is an answer begun,
// and nothing is sent again after it.
TEST(LoopbackHttpClient, OnlyMethodsWithoutEffectAreSentAgainAfterAnUnansweredClose)
{
    PlatformStandIn service;
    json const unanswered = {{"close", true}, {"times", 1}};
    json const part_of_a_head = {{"close", true}, {"partial", "HTTP/1.1 200 O"}, {"times", 1}};
    struct Row
    {
        char const* name;
        char const* method;
        json closing;
        // How often the request reaches the peer; twice when it was sent again (and then answered).
        std::size_t arrivals;
    };
    std::array const rows{
        Row{"GET closed unanswered", "GET", unanswered, 2},
        Row{"HEAD closed unanswered", "HEAD", unanswered, 2},
        Row{"OPTIONS closed unanswered", "OPTIONS", unanswered, 2},
        Row{"POST closed unanswered", "POST", unanswered, 1},
        Row{"PUT closed unanswered", "PUT", unanswered, 1},
        Row{"DELETE closed unanswered", "DELETE", unanswered, 1},
        Row{"GET after part of a head", "GET", part_of_a_head, 1},
        Row{"POST after part of a head", "POST", part_of_a_head, 1},
    };
    for (auto const& row : rows)
    {
        service.set_script(rules({{{"body", "ok"}}}));
        KeptClient client;
        auto opened = client.send(get(service.origin() + "/open"));
        ASSERT_TRUE(opened) << row.name << ": " << opened.error().message;
        service.set_script(rules({row.closing, {{"body", "fresh"}}}));
        auto const before = service.requests().size();
        auto request = get(service.origin() + "/" + lower(row.method));
        request.method = row.method;
        if (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS")
        {
            request.body = "{}";
        }
        auto r = client.send(request);
        EXPECT_EQ(service.requests().size() - before, row.arrivals) << row.name;
        if (row.arrivals == 2)
        {
            ASSERT_TRUE(r) << row.name << ": " << r.error().message;
            EXPECT_EQ(r->status, 200) << row.name;
        }
        else
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind, HttpErrorKind::Transport) << row.name;
        }
    }
}

TEST(LoopbackHttpClient, StatusOnlyLeavesTheBodyUnread)
{
    PlatformStandIn service;
    KeptClient client;
    struct Row
    {
        char const* name;
        json rule;
        std::uint16_t status;
    };
    std::array const rows = {
        Row{"body", {{"status", 200}, {"headers", {{"X-Answer", "yes"}}}, {"body", "up"}}, 200},
        Row{"stalled body", {{"status", 503}, {"body", std::string(4000, 'x')}, {"stall", 60}}, 503},
        Row{"no body", {{"status", 204}}, 204},
    };
    for (auto const& row : rows)
    {
        service.set_script(rules({row.rule}));
        auto request = get(service.origin() + "/up");
        request.status_only = true;
        auto const start = std::chrono::steady_clock::now();
        auto r = client.send(request);
        ASSERT_TRUE(r) << row.name << ": " << r.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << row.name;
        EXPECT_EQ(r->status, row.status) << row.name;
        EXPECT_EQ(r->body, "") << row.name;
        EXPECT_TRUE(r->body_error) << row.name;
        if (row.status == 200)
        {
            EXPECT_EQ(r->header("x-answer"), "yes");
        }
    }
}

TEST(LoopbackHttpClient, AnAnswerPastItsLimitIsRefusedWhole)
{
    constexpr std::size_t Limit = 100'000;
    PlatformStandIn service;
    KeptClient client;
    struct Row
    {
        char const* name;
        json rule;
        bool refused;
    };
    std::array const rows = {
        Row{"at the limit", {{"fill", Limit}}, false},
        Row{"at the limit, unannounced", {{"fill", Limit}, {"unannounced", true}}, false},
        Row{"a byte past", {{"fill", Limit + 1}}, true},
        Row{"a byte past, unannounced", {{"fill", Limit + 1}, {"unannounced", true}}, true},
        Row{"an error answer far past", {{"status", 500}, {"fill", 50 * Limit}}, true},
    };
    for (auto const& row : rows)
    {
        service.set_script(rules({row.rule}));
        auto request = get(service.origin() + "/big");
        request.body_limit = Limit;
        auto r = client.send(request);
        if (row.refused)
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << row.name;
            EXPECT_EQ(r.error().message, "the answer is larger than the 100000 bytes this request accepts") << row.name;
            continue;
        }
        ASSERT_TRUE(r) << row.name << ": " << r.error().message;
        EXPECT_FALSE(r->body_error) << row.name;
        EXPECT_EQ(r->body.size(), Limit) << row.name;
    }
    service.set_script(rules({{{"body", "small"}}}));
    auto after = client.send(get(service.origin() + "/small"));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "small");
}

// The deadline covers the whole request; a caller that stops waiting gets control back at once. Either
// way the next request goes out on a new connection and is answered.
TEST(LoopbackHttpClient, TheDeadlineAndACancelledAwaitEndTheRequest)
{
    using namespace net::experimental::awaitable_operators;
    PlatformStandIn service(rules({{{"path", "/slow"}, {"delay", 5}, {"body", "late"}}, {{"body", "ok"}}}));
    net::io_context io;
    auto client = make_loopback_http_client(io.get_executor(), HttpClientOptions{std::chrono::milliseconds(300)});
    auto run = [&]<class T>(net::awaitable<T> task)
    {
        return run_on(io, std::move(task));
    };
    auto send = [&](std::string path) -> net::awaitable<Outcome>
    {
        return client->send(get(service.origin() + path));
    };

    auto start = std::chrono::steady_clock::now();
    auto late = run(send("/slow"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, HttpErrorKind::Transport) << late.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    auto next = run(send("/next"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "ok");

    client = make_loopback_http_client(io.get_executor(), HttpClientOptions{std::chrono::seconds(10)});
    start = std::chrono::steady_clock::now();
    auto winner = run(
        [&]() -> net::awaitable<std::size_t>
        {
            net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(200));
            auto result = co_await (send("/slow") || timer.async_wait(use_nothrow));
            co_return result.index();
        }());
    EXPECT_EQ(winner, 1U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    next = run(send("/next"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "ok");
}

// Requests sent at once from several threads take turns on the one connection.
TEST(LoopbackHttpClient, RequestsSentAtOnceTakeTurns)
{
    PlatformStandIn service(rules({{{"delay", 0.05}, {"body", "ok"}}}));
    net::thread_pool pool(4);
    auto client = make_loopback_http_client(pool.get_executor(), HttpClientOptions{std::chrono::seconds(10)});
    std::atomic<int> good{0};
    constexpr int Count = 8;
    for (int i = 0; i < Count; ++i)
    {
        spawn_reported(
            pool,
            [&, i]() -> net::awaitable<void>
            {
                auto r = co_await client->send(get(service.origin() + "/n/" + std::to_string(i)));
                if (r && r->body == "ok")
                {
                    ++good;
                }
            },
            "request");
    }
    pool.join();
    EXPECT_EQ(good.load(), Count);
    auto const seen = service.requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Count));
    for (auto const& request : seen)
    {
        EXPECT_EQ(request["peer"], seen[0]["peer"]);
    }
}

// A request runs on the thread that awaits it: the client starts no thread, and the answer comes back
// on that same thread.
TEST(LoopbackHttpClient, ARequestWakesNoOtherThread)
{
    auto threads = []
    {
        auto const tasks = std::filesystem::directory_iterator("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    PlatformStandIn service(rules({{{"body", "ok"}}}));
    auto const before = threads();
    auto const caller = std::this_thread::get_id();
    std::thread::id resumed;
    long during = 0;
    auto r = test::run_async(
        [&]() -> net::awaitable<Outcome>
        {
            auto client = make_loopback_http_client(co_await net::this_coro::executor, HttpClientOptions{});
            auto answer = co_await client->send(get(service.origin() + "/here"));
            during = threads();
            resumed = std::this_thread::get_id();
            co_return answer;
        }());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(during, before);
    EXPECT_EQ(resumed, caller);
}

} // namespace
} // namespace tillgrove::core
