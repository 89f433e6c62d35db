// The engine route against a scripted stand-in engine, for the answers the real engine can't be made
// to give (a sign-in that is not JSON, two refusals in a row).
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/http/target.h"
#include "gate/live_connections.h"
#include "gate/phones.h"
#include "gate/routes/engine_proxy.h"

namespace tillgrove::gate
{
namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Each row gives a phone's target and the exact target forwarded with the engine token "T+ /",
// which is form-encoded to "T%2B+%2F". A segment is replaced when its name percent-decodes to
// exactly "token", even a bare "token" with no "=". Names that decode to anything else, other
// letter case and empty segments stay byte for byte. An empty path becomes "/", and an
// absolute-form target keeps only its path and query.
TEST(GateEngineProxy, TokenSegmentsAreReplacedAndTheRestKeptAsItIs)
{
    struct Row
    {
        char const* name;
        char const* target;
        char const* forwarded;
    };
    std::array<Row, 10> const rows{{
        {"no query", "/api/x", "/api/x"},
        {"a name in escapes that decodes to token",
         "/x?%74oken=tgk_K&%74%6F%6B%65%6E&to%6ben=1",
         "/x?token=T%2B+%2F&token=T%2B+%2F&token=T%2B+%2F"},
        {"names that decode to something else stay",
         "/x?%54oken=1&token+=2&token%00=3",
         "/x?%54oken=1&token+=2&token%00=3"},
        {"empty query keeps its question mark", "/api/x?", "/api/x?"},
        {"every token segment",
         "/api/x?a=1&token=tgk_K&tokenx=2&token",
         "/api/x?a=1&token=T%2B+%2F&tokenx=2&token=T%2B+%2F"},
        {"an empty token value is replaced too", "/x?token=&b", "/x?token=T%2B+%2F&b"},
        {"other letter case stays", "/x?Token=1&TOKEN", "/x?Token=1&TOKEN"},
        {"empty segments stay", "/x?&&token=1&", "/x?&&token=T%2B+%2F&"},
        {"empty path", "?token=1", "/?token=T%2B+%2F"},
        {"absolute form", "http://phone.example/api/x?token=1", "/api/x?token=T%2B+%2F"},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(forwarded_target(row.target, "T+ /"), row.forwarded) << row.name;
    }
    // Letters, digits, '*', '-', '.' and '_' pass through, a space becomes '+', and every other
    // byte becomes uppercase %XX. The last byte 0xFF comes out as %FF, so bytes are encoded as
    // unsigned.
    EXPECT_EQ(form_encode("Az09*-._ ~!\xff"), "Az09*-._+%7E%21%FF");
}

// For each target the reader must find the key, and the forwarded target must contain no trace of
// it, however the name or the value was escaped.
TEST(GateEngineProxy, WhateverTheReaderTakesForTheKeyIsNeverForwarded)
{
    // 4 + 43 = 47 characters in all.
    std::string const key = "tgk_" + std::string(43, 'Z');
    std::array<char const*, 6> const targets{{
        "/x?token={KEY}",
        "/x?%74oken={KEY}",
        "/x?%74%6F%6B%65%6E={KEY}",
        "/x?to%6Ben={KEY}&token=other",
        "/x?a=1&&%74oken={KEY}",
        "/x?token=%74gk_{REST}",
    }};
    for (std::string target : targets)
    {
        if (auto at = target.find("{KEY}"); at != std::string::npos)
        {
            // 5 is the length of "{KEY}".
            target.replace(at, 5, key);
        }
        if (auto at = target.find("{REST}"); at != std::string::npos)
        {
            // 6 is the length of "{REST}"; substr(4) drops "tgk_", so the row spells that prefix
            // with "%74gk_" and the reader must decode the value too.
            target.replace(at, 6, key.substr(4));
        }
        // In the row with two token segments, the assertion shows the reader takes the escaped
        // first one, which holds the key.
        auto const candidate = key_candidate(target, std::nullopt, std::nullopt);
        ASSERT_EQ(candidate, std::optional<std::string>(key)) << target;
        auto const forwarded = forwarded_target(target, "T");
        // Searching for the key without its prefix also catches the row where the prefix was
        // escaped and would not match the whole key.
        EXPECT_EQ(forwarded.find(key.substr(4)), std::string::npos) << target << " -> " << forwarded;
    }
}

// A stand-in engine: each connection is served in a thread of its own; `answer` gives the raw bytes
// to send for a request (empty: close the connection instead; ending in Close: close after them; ending
// in Echo: echo every later byte, as an upgraded connection).
class ScriptedEngine
{
  public:
    using Script = std::function<std::string(http::request<http::string_body> const&)>;

    // Binding port 0 on loopback lets the OS choose a free port, which port() reports to the
    // harness.
    explicit ScriptedEngine(Script answer)
        : answer_(std::move(answer))
        , acceptor_(ioc_, {net::ip::address_v4::loopback(), 0})
    {
        thread_ = std::thread(
            [this]
            {
                for (;;)
                {
                    beast::error_code ec;
                    auto socket = acceptor_.accept(ec);
                    // stopping_ is checked after accept returns, so the destructor's wake-up
                    // connection ends the loop without being served.
                    if (ec || stopping_)
                    {
                        return;
                    }
                    std::lock_guard lock(mutex_);
                    // The socket is moved into the lambda, and `mutable` lets it be moved once
                    // more into serve. The mutex guards connections_ against the destructor's
                    // joins.
                    connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
                }
            });
    }
    // Every test declares the engine before the gate harness, so the harness is destroyed first
    // and the engine last.
    ~ScriptedEngine()
    {
        // A blocking accept does not wake when the acceptor closes: a last connection wakes it.
        stopping_ = true;
        {
            net::ip::tcp::socket wake(ioc_);
            beast::error_code ignored;
            // The error is ignored; the connect only needs to make accept return so that the join
            // below can finish.
            wake.connect(acceptor_.local_endpoint(), ignored);
            // The wake socket lives until the end of this block, after the accept thread has
            // already seen stopping_.
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        for (auto& t : connections_)
        {
            // Each connection thread ends only when its read or write fails or its script closes,
            // so this waits for every peer to be done.
            t.join();
        }
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Returns a copy under the lock, because connection threads keep appending while a test reads.
    std::vector<http::request<http::string_body>> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The comparison uses the whole target, query included, so "/api/x" does not count
    // "/api/x?token=T1".
    std::size_t count(std::string_view target)
    {
        std::lock_guard lock(mutex_);
        return std::count_if(requests_.begin(), requests_.end(), [&](auto const& r) { return r.target() == target; });
    }

    // The literal is split because "\x01close" would read 'c' as another hex digit of the escape;
    // the same holds for 'e' in "echo". The markers are only suffixes of a script's answer and are
    // never sent.
    static constexpr std::string_view Close = "\x01"
                                              "close";
    static constexpr std::string_view Echo = "\x01"
                                             "echo";

  private:
    // One buffer serves the whole connection, so bytes read past one request stay for the next
    // request or for echo.
    void serve(net::ip::tcp::socket socket)
    {
        beast::flat_buffer buffer;
        for (;;)
        {
            http::request<http::string_body> request;
            beast::error_code ec;
            // Any read error, including the peer closing, ends this connection's thread.
            http::read(socket, buffer, request, ec);
            if (ec)
            {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before the script runs, so count() sees it even when the
                // script closes without answering.
                requests_.push_back(request);
            }
            auto bytes = answer_(request);
            // Returning destroys the socket, which closes the connection with no answer at all.
            if (bytes.empty())
            {
                return;
            }
            // take_mode strips the marker from bytes before the write, so the peer gets only the
            // HTTP bytes.
            auto const mode = take_mode(bytes);
            net::write(socket, net::buffer(bytes), ec);
            if (ec || mode == Close)
            {
                return;
            }
            if (mode == Echo)
            {
                // The buffer is passed on so that bytes the peer sent in the same read as its head
                // are echoed first.
                echo(socket, buffer);
                return;
            }
        }
    }

    // Close is tried before Echo. With no marker it returns an empty view, which equals neither,
    // so serve keeps reading requests.
    static std::string_view take_mode(std::string& bytes)
    {
        for (auto mode : {Close, Echo})
        {
            if (bytes.ends_with(mode))
            {
                bytes.resize(bytes.size() - mode.size());
                return mode;
            }
        }
        return {};
    }

    // After an upgrade: every byte comes back, those already buffered first.
    static void echo(net::ip::tcp::socket& socket, beast::flat_buffer& buffer)
    {
        beast::error_code ec;
        net::write(socket, buffer.data(), ec);
        char chunk[1024];
        while (!ec)
        {
            // The loop ends on the first read or write error, typically when the peer closes.
            auto const n = socket.read_some(net::buffer(chunk), ec);
            if (!ec)
            {
                net::write(socket, net::buffer(chunk, n), ec);
            }
        }
    }

    Script answer_;
    // Atomic because the destructor's thread writes it while the accept thread reads it.
    std::atomic<bool> stopping_{false};
    // Declared before acceptor_, so it is constructed first, as the acceptor's initializer needs
    // it.
    net::io_context ioc_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // Guards connections_ and requests_, which the accept thread, the connection threads and the
    // test all touch.
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<http::request<http::string_body>> requests_;
};

// Builds a raw HTTP/1.1 answer with reason phrase "X"; extra must be whole header lines, each
// ending in "\r\n". For example, answer(200, "fine") gives "HTTP/1.1 200 X\r\nContent-Length:
// 4\r\n\r\nfine".
std::string answer(unsigned status, std::string const& body, std::string const& extra = {})
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

struct SignInRow
{
    char const* name;
    std::string login_answer; // raw; empty: the connection closes
    // The expected start of the 502's message; the rows ending in ": " are followed by a detail
    // that is not checked.
    std::string message;
};

// Answers the gate's sign-in with a token; every other request as `rest` does.
ScriptedEngine::Script signed_in(ScriptedEngine::Script rest)
{
    // Every sign-in through this script gets the same token, T1.
    return [rest = std::move(rest)](http::request<http::string_body> const& request)
    {
        return request.target() == "/api/auth/login" ? answer(200, R"({"token":"T1"})") : rest(request);
    };
}

TEST(GateEngineProxy, SignInFailuresAnswer502WithTheirSentence)
{
    std::array<SignInRow, 5> const rows{{
        {"no answer", "", "The engine didn't answer: "},
        {"not JSON", answer(200, "<html>"), "The engine answered oddly: "},
        {"token is not a string", answer(200, R"({"token":5})"), "The engine refused the sign-in."},
        {"not an object", answer(200, R"(["token"])"), "The engine refused the sign-in."},
        {"refused with a token-less body", answer(401, R"({"error":"bad"})"), "The engine refused the sign-in."},
    }};
    for (auto const& row : rows)
    {
        // A fresh engine and gate for each row, so no token cached by an earlier row can hide a
        // failed sign-in.
        ScriptedEngine engine([&](auto const& request)
                              { return request.target() == "/api/auth/login" ? row.login_answer : answer(200, "{}"); });
        test::GateHarness gate(std::nullopt, engine.port());
        gate.start();
        auto const key = gate.add_phone();
        test::Client client(gate.port());
        auto reply = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
        ASSERT_TRUE(reply) << row.name;
        EXPECT_EQ(reply->result_int(), 502u) << row.name;
        EXPECT_TRUE(reply->body().starts_with(R"({"error":"engine","message":")" + row.message))
            << row.name << ": " << reply->body();
        // The phone's request must never reach the engine when the sign-in fails.
        EXPECT_EQ(engine.count("/api/x"), 0u) << row.name;
    }
}

TEST(GateEngineProxy, SecondRefusalIs502AndUpgradesGetTheirRefusalUnchanged)
{
    // Guarded by the mutex because the script runs on the engine's connection threads. Successive
    // sign-ins get T1, T2 and so on.
    int logins = 0;
    std::mutex mutex;
    ScriptedEngine engine(
        [&](auto const& request)
        {
            if (request.target() == "/api/auth/login")
            {
                std::lock_guard lock(mutex);
                ++logins;
                return answer(200, R"({"token":"T)" + std::to_string(logins) + R"("})");
            }
            // Every request other than the sign-in is refused, each time with a refreshed token
            // the gate must not adopt.
            return answer(401, R"({"error":"no"})", "x-refreshed-token: SHOULD-NOT-BE-KEPT\r\n");
        });
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    // Here the key comes in the query instead of a header, and the body must be sent again
    // unchanged on the retry.
    auto reply = client.request(http::verb::post, "/api/x?token=" + key, {}, "same bytes");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 502u);
    EXPECT_EQ(reply->body(), R"({"error":"engine","message":"The engine refused its own sign-in."})");
    auto const requests = engine.requests();
    // One refusal leads to a fresh sign-in and one retry; the second refusal ends in the 502, with
    // no third attempt.
    ASSERT_EQ(requests.size(), 4u); // login, forward, login again, forward again
    // The query's token segment, which carried the phone's key, now carries the engine token,
    // matching the Authorization header.
    EXPECT_EQ(requests[1].target(), "/api/x?token=T1");
    EXPECT_EQ(requests[1][http::field::authorization], "Bearer T1");
    EXPECT_EQ(requests[3].target(), "/api/x?token=T2");
    EXPECT_EQ(requests[3].body(), "same bytes");

    // An upgrade's 401 reaches the phone as the engine sent it (its refreshed token removed), once.
    auto upgrade = client.request(
        http::verb::get, "/ws", {{"x-tillgrove-key", key}, {"upgrade", "websocket"}, {"connection", "upgrade"}});
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->result_int(), 401u);
    EXPECT_EQ(upgrade->body(), R"({"error":"no"})");
    EXPECT_EQ(upgrade->count("x-refreshed-token"), 0u);
    // Exactly one /ws request shows that an upgrade's refusal is not retried with a new sign-in.
    EXPECT_EQ(engine.count("/ws"), 1u);
}

TEST(GateEngineProxy, HeadersAreCopiedExceptTheKeyCredentialsAndFraming)
{
    ScriptedEngine engine(signed_in(
        [&](auto const&)
        { return answer(200, "hello", "x-refreshed-token: T2\r\nx-refreshed-token: T3\r\nx-engine: yes\r\n"); }));
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    // Written raw to send two X-Custom lines around the key header, an Authorization holding the
    // key, and a chunked body "ab" + "c".
    client.send_raw("POST /api/x HTTP/1.1\r\nHost: phone.example\r\nAuthorization: Bearer " + key +
                    "\r\nX-Custom: a\r\nx-tillgrove-key: " + key +
                    "\r\nX-Custom: b\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");
    EXPECT_EQ((*reply)["x-engine"], "yes");
    // Refreshed tokens are taken by the gate and never shown to the phone, while other engine
    // headers such as x-engine pass.
    EXPECT_EQ(reply->count("x-refreshed-token"), 0u);

    // Index 1 is the forward, because index 0 is the gate's sign-in.
    auto const forwarded = engine.requests().at(1);
    EXPECT_EQ(forwarded[http::field::host], "phone.example");
    EXPECT_EQ(forwarded[http::field::authorization], "Bearer T1");
    EXPECT_EQ(forwarded.count(http::field::authorization), 1u);
    EXPECT_EQ(forwarded.count("x-tillgrove-key"), 0u);
    EXPECT_EQ(forwarded.count(http::field::transfer_encoding), 0u);
    // The chunked body reaches the engine as "abc" with a Content-Length of 3 and no
    // Transfer-Encoding.
    EXPECT_EQ(forwarded[http::field::content_length], "3");
    EXPECT_EQ(forwarded.body(), "abc");
    std::vector<std::string> custom;
    // Walks the fields in order, since operator[] would give only the first X-Custom; the name is
    // compared exactly as the phone sent it.
    for (auto const& f : forwarded)
    {
        if (f.name_string() == "X-Custom")
        {
            custom.emplace_back(f.value());
        }
    }
    EXPECT_EQ(custom, (std::vector<std::string>{"a", "b"}));

    // The first refreshed value is the cached token from now on.
    auto next = client.request(http::verb::get, "/api/y", {{"x-tillgrove-key", key}});
    ASSERT_TRUE(next);
    EXPECT_EQ(engine.requests().back()[http::field::authorization], "Bearer T2");
    // Still one sign-in: the second request used T2 from the first refreshed header, not T3 and
    // not a new login.
    EXPECT_EQ(engine.count("/api/auth/login"), 1u);
}

TEST(GateEngineProxy, HeadAnswersCarryNoBodyAndKeepTheConnectionInStep)
{
    ScriptedEngine engine(signed_in(
        [&](auto const& request)
        {
            if (request.method() == http::verb::head)
            {
                // Advertises 5 bytes but sends none, as a HEAD answer does; a gate waiting for
                // those bytes would never finish this answer or read the GET's.
                return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
            }
            return answer(200, "hello");
        }));
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    auto head = client.request(http::verb::head, "/api/x", {{"x-tillgrove-key", key}});
    ASSERT_TRUE(head);
    EXPECT_EQ((*head)[http::field::content_length], "5");
    auto get = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body(), "hello");
}

struct FramingRow
{
    char const* name;
    // The rest of the answer after "HTTP/1.1 200 OK\r\n", with a trailing Close where the engine
    // must hang up.
    std::string engine_answer;             // after the head's first line
    std::optional<std::string> phone_body; // none: the phone gets no complete answer
    // Whether the phone's connection to the gate is still open 300 ms after the answer.
    bool connection_stays;
};

TEST(GateEngineProxy, AnswersKeepTheEnginesFramingAndEndTheConnectionWhenTheyMust)
{
    std::string const close(ScriptedEngine::Close);
    // The chunked row joins its chunks and drops the extension and trailer framing. The row with
    // neither length nor chunks ends its body when the engine closes, so the phone's connection
    // must end too. "zz" is not a chunk size, and the last row sends only 5 of its 10 bytes; both
    // leave the phone with no complete answer.
    std::vector<FramingRow> const rows{
        {"chunks with an extension and a trailer",
         "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         "hello world",
         true},
        {"a body that ends with the connection", "\r\nuntil the end" + close, "until the end", false},
        {"broken chunk framing", "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n" + close, std::nullopt, false},
        {"a body cut short", "Content-Length: 10\r\n\r\nhello" + close, std::nullopt, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptedEngine engine(signed_in([&](auto const&) { return "HTTP/1.1 200 OK\r\n" + row.engine_answer; }));
        test::GateHarness gate(std::nullopt, engine.port());
        gate.start();
        auto const key = gate.add_phone();
        test::Client client(gate.port());
        auto reply = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
        ASSERT_EQ(reply.has_value(), row.phone_body.has_value());
        if (reply)
        {
            EXPECT_EQ(reply->body(), *row.phone_body);
        }
        EXPECT_EQ(client.closed_within(std::chrono::milliseconds(300)), !row.connection_stays);
    }
}

// The engine's head has a limit of its own, larger than a request's; interim answers before it are
// passed over, also when they come in the same read as the answer.
TEST(GateEngineProxy, AnswerHeadsAreReadUpToTheirOwnLimitPastInterimAnswers)
{
    // Cookies of 4 KiB each, as many as make `size` bytes.
    auto const cookies = [](std::size_t size)
    {
        // size / 4096 lines of just over 4 KiB each. For example, 100 * 1024 gives 25 lines, over
        // 100 KiB of head, and 300 * 1024 gives 75 lines, over 300 KiB.
        std::string lines;
        for (std::size_t i = 0; i < size / 4096; ++i)
        {
            lines += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(4096, 'x') + "\r\n";
        }
        return lines;
    };
    struct Row
    {
        char const* name;
        std::string engine_answer;
        unsigned status;
        std::string phone_body; // checked for 200 only
    };
    std::vector<Row> const rows{
        {"a head larger than a request may have", answer(200, "fine", cookies(100 * 1024)), 200, "fine"},
        {"a head past the engine's limit", answer(200, "fine", cookies(300 * 1024)), 502, ""},
        {"interim answers first",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + answer(200, "fine"),
         200,
         "fine"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptedEngine engine(signed_in([&](auto const&) { return row.engine_answer; }));
        test::GateHarness gate(std::nullopt, engine.port());
        gate.start();
        auto const key = gate.add_phone();
        test::Client client(gate.port());
        auto reply = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->result_int(), row.status);
        if (row.status == 200)
        {
            EXPECT_EQ(reply->body(), row.phone_body);
            // Cookies must reach the phone exactly when the engine sent some; the interim row
            // sends none.
            EXPECT_EQ(reply->find("set-cookie") != reply->end(),
                      row.engine_answer.find("Set-Cookie") != std::string::npos);
        }
    }
}

TEST(GateEngineProxy, PooledConnectionClosedByTheEngineIsRetriedOnAFreshOne)
{
    ScriptedEngine engine(signed_in(
        [&](auto const&)
        {
            // Like an engine closing a kept-alive connection once it sits idle: no "Connection: close".
            return answer(200, "fine") + std::string(ScriptedEngine::Close);
        }));
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    // Every engine connection closes after one answer, so each later request finds its pooled
    // connection already closed and must still succeed.
    for (int i = 0; i < 3; ++i)
    {
        auto reply = client.request(http::verb::get, "/api/x", {{"x-tillgrove-key", key}});
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->result_int(), 200u) << i << ": " << reply->body();
    }
    // Exactly three forwards were read by the engine, so none arrived twice.
    EXPECT_EQ(engine.count("/api/x"), 3u);
}

// Bodies larger than a socket takes at once, with a phone that reads its answer late: every write
// that can't go whole at once goes on asynchronously, and nothing is lost or reordered.
TEST(GateEngineProxy, LargeBodiesPassWholeWhenSocketsAreFull)
{
    auto const pattern = [](std::size_t size, char seed)
    {
        std::string text(size, ' ');
        for (std::size_t i = 0; i < size; ++i)
        {
            // Letters cycle with step 7 from an offset set by seed. With seed 1, i = 0 gives 'b'
            // and i = 1 gives 'i', so a shifted or reordered byte changes the text.
            text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
        }
        return text;
    };
    // The stand-in engine reads requests of at most 1 MB.
    auto const request_body = pattern(900 * 1024, 1);
    // 6 MiB, far more than the socket buffers between the engine, the gate and the phone can hold
    // at once.
    auto const answer_body = pattern(6 * 1024 * 1024, 2);
    ScriptedEngine engine(signed_in([&](auto const& request)
                                    { return answer(request.body() == request_body ? 200 : 400, answer_body); }));
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    // 11 stands for HTTP/1.1.
    http::request<http::string_body> request{http::verb::post, "/api/x", 11};
    request.set("x-tillgrove-key", key);
    request.body() = request_body;
    // Sets Content-Length from the body.
    request.prepare_payload();
    // Written directly rather than through client.request, so the phone can delay reading its
    // answer.
    http::write(client.socket(), request);
    // While the phone does not read, the gate's writes toward it fill the socket buffers and
    // cannot go whole at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the size and not 6 MiB of text.
    EXPECT_TRUE(reply->body() == answer_body) << reply->body().size();
    // The connection goes on in step.
    auto next = client.request(http::verb::post, "/api/x", {{"x-tillgrove-key", key}}, request_body);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200u);
}

TEST(GateEngineProxy, UpgradeBridgeCarriesTheBytesBufferedOnBothSidesAndIsRegistered)
{
    ScriptedEngine engine(signed_in(
        [&](auto const&)
        {
            // The 101 and the engine's first bytes in one write.
            return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "x-refreshed-token: T9\r\n\r\nEARLY|") +
                   std::string(ScriptedEngine::Echo);
        }));
    test::GateHarness gate(std::nullopt, engine.port());
    gate.start();
    auto const key = gate.add_phone();
    test::Client client(gate.port());
    // The head and the phone's first bytes in one write.
    client.send_raw(
        "GET /ws HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nx-tillgrove-key: " + key +
        "\r\n\r\nPING|");
    auto switched = client.read(true);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->result_int(), 101u);
    EXPECT_EQ(switched->count("x-refreshed-token"), 0u);
    EXPECT_EQ((*switched)[http::field::upgrade], "websocket");

    // Bytes the client already read past the 101 head count as seen, because they may hold part of
    // the bridged data.
    std::string seen(static_cast<char const*>(client.buffer().data().data()), client.buffer().size());
    // Reads until all 11 bytes have come: the engine's early bytes, then the echo of the phone's.
    while (seen.size() < std::string_view("EARLY|PING|").size())
    {
        char chunk[64];
        beast::error_code ec;
        auto n = client.socket().read_some(net::buffer(chunk), ec);
        ASSERT_FALSE(ec) << seen;
        seen.append(chunk, n);
    }
    EXPECT_EQ(seen, "EARLY|PING|");
    {
        std::lock_guard lock(gate.state().live_connections.mutex);
        // The bridged connection is registered under its phone while it is open.
        EXPECT_EQ(gate.state().live_connections.value.by_phone.size(), 1u);
    }
    {
        std::lock_guard lock(gate.state().phone_store.mutex);
        // The phone store's lock is held while its first phone's id is read; dropping that phone's
        // live connections must close the bridge.
        drop_live_connections(gate.state().live_connections, gate.state().phone_store.value.phones.at(0).id);
    }
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(2)));
}

} // namespace
} // namespace tillgrove::gate
