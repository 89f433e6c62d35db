// The real gate binary between a phone (this test) and the real engine, with a recording relay on the
// gate's side of the engine to see what the engine receives.
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "e2e/gate_process.h"
#include "support/real_engine.h"
#include "support/recording_relay.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// A phone key made here and listed in phones.json by its digest, as pairing would have done.
std::string const PhoneKey = "tgk_" + std::string(43, 'Q');
std::string const EnginePassword = "E2ePassword0123456789abcdefghijk";
std::string const ControlKey(64, 'a');

class EngineProxyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!RealEngine::install_dir())
        {
            GTEST_SKIP() << "TG_ENGINE_DIR is not set (scripts/test.sh sets it)";
        }
        engine_port_ = free_loopback_port();
        ASSERT_TRUE(start_engine("engine-1"));
        auto registered = register_engine_account(engine_port_, EnginePassword);
        ASSERT_TRUE(registered) << registered.error().message;
        relay_ = std::make_unique<RecordingRelay>(engine_port_);

        gate_port_ = free_loopback_port();
        sandbox_.write("data/state.json",
                       R"({"gate_port":)" + std::to_string(gate_port_) + R"(,"engine_port":)" +
                           std::to_string(relay_->port()) + "}");
        sandbox_.write("data/phones.json",
                       R"([{"id":"0011223344556677","name":"Phone","key_sha256":")" + core::sha256_hex(PhoneKey) +
                           R"(","added_at":1,"last_seen":null}])");
        gate_ = std::make_unique<GateProcess>(sandbox_.path("data"),
                                              std::map<std::string, std::string>{
                                                  {"control-key", ControlKey},
                                                  {"engine-password", EnginePassword},
                                              });
        ASSERT_TRUE(gate_->wait_listening(gate_port_, 30s)) << gate_->stderr_text();
    }

    // (Re)starts the engine on its port with the data folder of that name (its own database), with its
    // workspaces under /var/tmp.
    ::testing::AssertionResult start_engine(std::string const& data, std::vector<std::string> wrapper = {})
    {
        if (engine_)
        {
            engine_->stop();
        }
        std::filesystem::create_directories(sandbox_.path(data));
        auto started = RealEngine::start(RealEngine::Options{
            sandbox_.path(data), engine_port_, std::move(wrapper), {{"WORKSPACES_ROOT", workspaces_.path().string()}}});
        if (!started)
        {
            return ::testing::AssertionFailure() << started.error().message;
        }
        engine_ = std::move(*started);
        return ::testing::AssertionSuccess();
    }

    base::Result<PlainAnswer> phone_get(std::string const& target,
                                        std::vector<std::pair<std::string, std::string>> const& headers = {
                                            {"x-tillgrove-key", PhoneKey}})
    {
        return plain_request(gate_port_, "GET", target, headers);
    }

    Sandbox sandbox_;
    VarTmpFolder workspaces_;
    std::unique_ptr<RealEngine> engine_;
    std::unique_ptr<RecordingRelay> relay_;
    std::unique_ptr<GateProcess> gate_;
    std::uint16_t engine_port_ = 0;
    std::uint16_t gate_port_ = 0;
};

TEST_F(EngineProxyTest, TenParallelRequestsSignInOnceAndThePhoneKeyNeverReachesTheEngine)
{
    std::vector<std::future<base::Result<PlainAnswer>>> answers;
    answers.reserve(10);
    for (int i = 0; i < 10; ++i)
    {
        answers.push_back(std::async(std::launch::async, [this] { return phone_get("/api/auth/user"); }));
    }
    for (auto& f : answers)
    {
        auto answer = f.get();
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 200u) << answer->body;
        EXPECT_NE(answer->body.find(R"("username":"tillgrove")"), std::string::npos) << answer->body;
    }
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 1u);

    // The key in the query is replaced by the engine's token; in headers it is removed.
    auto by_query = phone_get("/api/auth/user?a=1&token=" + PhoneKey, {});
    ASSERT_TRUE(by_query);
    EXPECT_EQ(by_query->status, 200u) << by_query->body;
    auto by_bearer = phone_get("/api/auth/user", {{"authorization", "Bearer " + PhoneKey}});
    ASSERT_TRUE(by_bearer);
    EXPECT_EQ(by_bearer->status, 200u);

    auto const upstream = relay_->upstream();
    EXPECT_EQ(upstream.find(PhoneKey), std::string::npos);
    EXPECT_EQ(upstream.find("x-tillgrove-key"), std::string::npos);
    EXPECT_NE(upstream.find("GET /api/auth/user?a=1&token=ey"), std::string::npos);
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 1u);
}

TEST_F(EngineProxyTest, ChunkedPhoneBodyReachesTheEngineWithALengthOfItsOwn)
{
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::address_v4::loopback(), gate_port_});
    std::string const request =
        "POST /api/settings/framing-check HTTP/1.1\r\nHost: phone\r\nx-tillgrove-key: " + PhoneKey +
        "\r\ncontent-type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
    net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    EXPECT_NE(answer.result_int(), 502u) << answer.body();
    auto const upstream = relay_->upstream();
    auto const at = upstream.find("POST /api/settings/framing-check");
    ASSERT_NE(at, std::string::npos);
    auto const head = upstream.substr(at, upstream.find("\r\n\r\n", at) - at);
    EXPECT_NE(head.find("Content-Length: 7"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(upstream.find("\r\n\r\n{\"a\":1}", at), std::string::npos);
}

// Opens the engine's /shell WebSocket through the gate with a hand-made upgrade whose first frame (the
// shell's init, running "echo HI-$((6*7))") rides in the same write as the head, so the gate must hand
// those buffered bytes to the bridge. Gives everything read after the 101 once "HI-42" arrived.
::testing::AssertionResult open_shell(net::ip::tcp::socket& socket, std::uint16_t gate_port, std::string const& project)
{
    socket.connect({net::ip::address_v4::loopback(), gate_port});
    std::string const init =
        R"json({"type":"init","projectPath":")json" + project +
        R"json(","isPlainShell":true,"provider":"plain-shell","initialCommand":"echo HI-$((6*7))"})json";
    std::string frame;
    frame += static_cast<char>(0x81); // FIN + text
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(init.size() >> 8);
    frame += static_cast<char>(init.size() & 0xff);
    frame += std::string("\0\0\0\0", 4); // a zero mask keeps the payload as it is
    frame += init;
    std::string const upgrade = "GET /shell?token=" + PhoneKey +
                                " HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    net::write(socket, net::buffer(upgrade + frame));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> head;
    http::read_header(socket, buffer, head);
    if (head.get().result_int() != 101)
    {
        return ::testing::AssertionFailure() << "status " << head.get().result_int();
    }
    if (head.get()[http::field::sec_websocket_accept] != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")
    {
        return ::testing::AssertionFailure() << "the engine's accept header did not come through";
    }
    // 42 proves the shell evaluated the command rather than echoing the init back.
    std::string seen(static_cast<char const*>(buffer.data().data()), buffer.size());
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (seen.find("HI-42") == std::string::npos && std::chrono::steady_clock::now() < until)
    {
        char chunk[4096];
        beast::error_code ec;
        auto n = socket.read_some(net::buffer(chunk), ec);
        if (ec)
        {
            return ::testing::AssertionFailure() << ec.message() << " after " << seen;
        }
        seen.append(chunk, n);
    }
    if (seen.find("HI-42") == std::string::npos)
    {
        return ::testing::AssertionFailure() << "no shell output: " << seen;
    }
    return ::testing::AssertionSuccess();
}

// True when the connection ends (end of stream or reset) within the wait; shell output may come first.
bool ends_within(net::ip::tcp::socket& socket, std::chrono::seconds wait)
{
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char chunk[4096];
    for (;;)
    {
        auto const n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            return true;
        }
        if (n < 0 && errno != EINTR)
        {
            return false;
        }
    }
}

// A phone's Connection field and the fields it names concern only the phone's connection: the engine
// gets neither, so the gate's pooled connection to it stays open, while the phone's own connection
// ends after the answer as it asked.
TEST_F(EngineProxyTest, APhonesConnectionCloseAndTheFieldsItNamesNeverReachTheEngine)
{
    for (int i = 0; i < 3; ++i)
    {
        net::io_context ioc;
        net::ip::tcp::socket socket(ioc);
        socket.connect({net::ip::address_v4::loopback(), gate_port_});
        std::string const request = "GET /api/auth/user HTTP/1.1\r\nHost: phone\r\nx-tillgrove-key: " + PhoneKey +
                                    "\r\nConnection: close, X-Hop\r\nX-Hop: hop-value\r\nconnection: x-other\r\n"
                                    "X-Other: other-value\r\nX-End: kept-" +
                                    std::to_string(i) + "\r\n\r\n";
        net::write(socket, net::buffer(request));
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(socket, buffer, answer);
        EXPECT_EQ(answer.result_int(), 200u) << answer.body();
        // The engine's keep-alive concerns the gate's connection to it; the phone is told its own ends.
        EXPECT_EQ(answer[http::field::connection], "close");
        EXPECT_EQ(answer.count(http::field::keep_alive), 0u);
        EXPECT_TRUE(ends_within(socket, 5s)) << "the phone's connection closes as it asked";
    }
    auto const upstream = relay_->upstream();
    for (int i = 0; i < 3; ++i)
    {
        auto const at = upstream.find("X-End: kept-" + std::to_string(i));
        ASSERT_NE(at, std::string::npos) << i;
        auto const start = upstream.rfind("GET /api/auth/user", at);
        ASSERT_NE(start, std::string::npos) << i;
        auto const head = upstream.substr(start, upstream.find("\r\n\r\n", at) - start);
        for (auto const* left_out : {"onnection:", "close", "X-Hop", "hop-value", "X-Other", "other-value"})
        {
            EXPECT_EQ(head.find(left_out), std::string::npos) << left_out << " reached the engine in\n" << head;
        }
    }
    // The engine was never asked to close: no connection that carried these requests was ended by it.
    auto const connections = [](std::string const& text)
    {
        std::vector<std::string> logs;
        for (std::size_t at = 0;;)
        {
            auto const end = text.find("\n--\n", at);
            logs.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos)
            {
                return logs;
            }
            at = end + 4;
        }
    };
    auto const up = connections(upstream);
    auto const down = connections(relay_->downstream());
    ASSERT_EQ(up.size(), down.size());
    for (std::size_t i = 0; i < up.size(); ++i)
    {
        if (up[i].find("X-End: kept-") != std::string::npos)
        {
            EXPECT_EQ(down[i].find("onnection: close"), std::string::npos) << down[i];
        }
    }
}

TEST_F(EngineProxyTest, ShellWebSocketWorksThroughTheGate)
{
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    EXPECT_TRUE(open_shell(socket, gate_port_, workspaces_.path().string()));
    EXPECT_EQ(relay_->upstream().find(PhoneKey), std::string::npos);
}

TEST_F(EngineProxyTest, EscapedSpellingsOfTheSignInAreBlockedAndAnEscapedKeyNameNeverForwarded)
{
    struct Row
    {
        char const* target;
        unsigned status;
    };
    // The engine drops a "#..." tail and finds its routes through empty segments: each of these would
    // sign in (or register) with the account's password.
    std::array<Row, 10> const rows{{
        {"/api/auth/login/", 403},
        {"/API/AUTH/LOGIN", 403},
        {"/api/auth/Login", 403},
        {"/api/auth/%6Cogin", 403},
        {"/api/x/../auth/register", 403},
        {"/api/auth//login", 403},
        {"//api/auth/login", 403},
        {"/api/auth/login#x", 400},
        {"/api/auth/login/#", 400},
        {"/api/auth/register#", 400},
    }};
    std::string const credentials = R"({"username":"tillgrove","password":")" + EnginePassword + R"("})";
    for (auto const& row : rows)
    {
        auto answer = plain_request(gate_port_,
                                    "POST",
                                    row.target,
                                    {{"x-tillgrove-key", PhoneKey}, {"content-type", "application/json"}},
                                    credentials);
        ASSERT_TRUE(answer) << row.target;
        EXPECT_EQ(answer->status, row.status) << row.target << ": " << answer->body;
    }
    auto const upstream = relay_->upstream();
    EXPECT_EQ(upstream.find("/auth//"), std::string::npos) << "the engine sees none of them";
    EXPECT_EQ(upstream.find('#'), std::string::npos) << "the engine sees none of them";
    auto answer = plain_request(gate_port_, "GET", "/api/auth/user?%74oken=" + PhoneKey, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u) << answer->body;
    EXPECT_EQ(relay_->upstream().find(PhoneKey.substr(4)), std::string::npos);
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 1u) << "only the gate's own sign-in";
}

TEST_F(EngineProxyTest, PausingTheGateOrRemovingThePhoneCutsItsWebSocket)
{
    std::vector<std::pair<std::string, std::string>> const control{{"x-tillgrove-control", ControlKey},
                                                                   {"content-type", "application/json"}};
    net::io_context ioc;
    {
        net::ip::tcp::socket socket(ioc);
        ASSERT_TRUE(open_shell(socket, gate_port_, workspaces_.path().string()));
        EXPECT_FALSE(ends_within(socket, 1s)) << "the bridge stays up by itself";
        auto paused = plain_request(gate_port_, "PUT", "/__tillgrove/control/settings", control, R"({"paused":true})");
        ASSERT_TRUE(paused);
        EXPECT_EQ(paused->status, 204u);
        EXPECT_TRUE(ends_within(socket, 5s));
        auto resumed =
            plain_request(gate_port_, "PUT", "/__tillgrove/control/settings", control, R"({"paused":false})");
        ASSERT_TRUE(resumed);
    }
    {
        net::ip::tcp::socket socket(ioc);
        ASSERT_TRUE(open_shell(socket, gate_port_, workspaces_.path().string()));
        auto removed = plain_request(gate_port_, "DELETE", "/__tillgrove/control/phones/0011223344556677", control);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->status, 204u);
        EXPECT_TRUE(ends_within(socket, 5s));
        auto refused = phone_get("/api/auth/user");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401u);
    }
}

TEST_F(EngineProxyTest, ServerSentEventsArriveAsTheyAreProduced)
{
    // A git server that accepts and never answers keeps the engine's clone (and its event stream) open
    // after its first progress event.
    net::io_context ioc;
    net::ip::tcp::acceptor stall(ioc, {net::ip::address_v4::loopback(), 0});
    std::vector<net::ip::tcp::socket> held;
    std::atomic<bool> stalling{true};
    // The listener is this thread's alone until it ends.
    std::thread staller(
        [&]
        {
            beast::error_code ec;
            while (stalling.load())
            {
                held.push_back(stall.accept(ec));
                if (ec)
                {
                    return;
                }
            }
        });

    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::address_v4::loopback(), gate_port_});
    std::string const target = "/api/projects/clone-progress?path=" + (workspaces_.path() / "dest").string() +
                               "&githubUrl=http://127.0.0.1:" + std::to_string(stall.local_endpoint().port()) +
                               "/x.git";
    net::write(socket,
               net::buffer("GET " + target + " HTTP/1.1\r\nHost: phone\r\nx-tillgrove-key: " + PhoneKey + "\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    http::read_header(socket, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_EQ(parser.get()[http::field::content_type], "text/event-stream");

    std::string events;
    char chunk[4096];
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (events.find("Cloning into") == std::string::npos && !parser.is_done() &&
           std::chrono::steady_clock::now() < until)
    {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        http::read_some(socket, buffer, parser, ec);
        if (ec && ec != http::error::need_buffer)
        {
            break;
        }
        events.append(chunk, sizeof chunk - parser.get().body().size);
    }
    EXPECT_NE(events.find("data: {\"type\":\"progress\""), std::string::npos) << events;
    EXPECT_FALSE(parser.is_done()) << "the first event arrived while the stream was still open";

    // A last connection wakes the staller to see that it is done.
    stalling = false;
    net::ip::tcp::socket wake(ioc);
    wake.connect(stall.local_endpoint());
    staller.join();
    stall.close();
    held.clear(); // the clone fails now and the stream ends
    beast::error_code ec;
    while (!parser.is_done() && !ec)
    {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        http::read_some(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer)
        {
            ec = {};
        }
    }
    EXPECT_TRUE(parser.is_done()) << ec.message();
}

TEST_F(EngineProxyTest, RefreshedTokenIsStrippedAndBecomesTheCachedToken)
{
    auto first = phone_get("/api/auth/user");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200u);

    // Four days on, the engine refreshes the token the gate holds (past half its 7-day life).
    ASSERT_TRUE(start_engine("engine-1", {"faketime", "-f", "+4d"}));
    auto refreshed = phone_get("/api/auth/user");
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->status, 200u) << refreshed->body;
    EXPECT_FALSE(refreshed->header("x-refreshed-token")) << "the phone never sees the engine's token";

    auto const downstream = relay_->downstream();
    auto const at = downstream.find("X-Refreshed-Token: ");
    ASSERT_NE(at, std::string::npos);
    auto const value_at = at + std::string_view("X-Refreshed-Token: ").size();
    auto const new_token = downstream.substr(value_at, downstream.find("\r\n", value_at) - value_at);

    auto next = phone_get("/api/auth/user");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
    EXPECT_NE(relay_->upstream().find("Bearer " + new_token), std::string::npos);
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 1u) << "the refreshed token needs no sign-in";
}

TEST_F(EngineProxyTest, NewEngineDatabaseMeansOneNewSignInAndAStoppedEngineA502)
{
    auto first = phone_get("/api/auth/user");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200u);
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 1u);

    // A new database has a new signing secret: the cached token gets 401, the gate signs in again and
    // sends the request once more. The pooled connection died with the old engine on the way.
    ASSERT_TRUE(start_engine("engine-2"));
    ASSERT_TRUE(register_engine_account(engine_port_, EnginePassword));
    auto second = phone_get("/api/auth/user");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200u) << second->body;
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/login "), 2u);
    // The refused request went out again.
    EXPECT_GE(relay_->count_upstream("GET /api/auth/user "), 3u);

    engine_->stop();
    auto stopped = phone_get("/api/auth/user");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 502u);
    EXPECT_TRUE(stopped->body.starts_with(R"({"error":"engine","message":"The engine didn't answer: )"))
        << stopped->body;
    auto health = phone_get("/__tillgrove/health", {});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"ok":true,"paused":false})");
}

// The engine closes a kept connection idle for 5 s: a request with effect sent on the same phone
// connection after 7 s of quiet reaches the engine once and gets its own answer.
TEST_F(EngineProxyTest, ARequestWithEffectAfterSevenQuietSecondsGetsTheEnginesOwnAnswer)
{
    net::io_context context;
    net::ip::tcp::socket phone(context);
    boost::system::error_code ec;
    phone.connect({net::ip::address_v4::loopback(), gate_port_}, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto const sign_out = [&phone]
    {
        http::request<http::empty_body> request(http::verb::post, "/api/auth/logout", 11);
        request.set(http::field::host, "x");
        request.set("x-tillgrove-key", PhoneKey);
        request.prepare_payload();
        boost::system::error_code error;
        http::write(phone, request, error);
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(phone, buffer, answer, error);
        return error ? error.message() : std::to_string(answer.result_int()) + " " + answer.body();
    };
    auto const engines_own = std::string(R"(200 {"success":true,"message":"Logged out successfully"})");
    // The phone's connection stays on one context, whose pool keeps the engine's connection.
    ASSERT_EQ(sign_out(), engines_own);
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(sign_out(), engines_own);
    EXPECT_EQ(relay_->count_upstream("POST /api/auth/logout "), 2u);
}

} // namespace
} // namespace tillgrove::test
