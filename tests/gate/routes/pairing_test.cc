// The pairing road against an in-process gate on real loopback sockets: a phone's request waits while
// the window side lists it and decides over the control API.
#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <string>
#include <thread>

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "gate/gate_harness.h"
#include "gate/routes/router.h"
#include "gate/settings.h"

namespace tillgrove::gate
{
namespace
{

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The value that every control() call sends in the x-tillgrove-control header; the control
// requests in these tests succeed with it.
std::string const Key(64, 'c');

// Each test gets its own gate, started in SetUp, and drives it from two sides: control() plays the
// window, and ask() plays a phone whose request stays open until it is decided or pair_wait runs
// out.
class Pairing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        gate_.start();
        // Set after start() and changed again by some tests while the gate runs. 2 s leaves time
        // to list and decide a request, and tests that want the 408 timeout lower it, for example
        // to 300 ms.
        gate_.state().pair_wait = 2s;
    }

    // Opens a fresh connection for each call, so control requests never share a connection with a
    // waiting phone. The result is empty when the client got no answer.
    std::optional<test::Response> control(http::verb method, std::string const& target, std::string body = {})
    {
        test::Client client(gate_.port());
        return client.request(method, target, {{"x-tillgrove-control", Key}}, std::move(body));
    }

    // Asks the gate for a new pairing code and returns its "code" field. A missing answer or a
    // non-200 status is recorded as a failed expectation without ending the test, and a missing
    // answer gives an empty string.
    std::string new_code()
    {
        auto r = control(http::verb::post, "/__tillgrove/control/code");
        EXPECT_TRUE(r && r->result_int() == 200u);
        return r ? nlohmann::json::parse(r->body())["code"].get<std::string>() : std::string();
    }

    // The phone's request, sent on its own connection and answered later.
    std::future<std::optional<test::Response>> ask(std::string body)
    {
        // std::launch::async runs the request on its own thread at once, because the gate holds
        // the answer until the test thread, which stays free, lists and decides the request. The
        // port and body are captured by value, so the thread relies on nothing on the caller's
        // stack.
        return std::async(std::launch::async,
                          [port = gate_.port(), body = std::move(body)]
                          {
                              test::Client phone(port);
                              return phone.request(http::verb::post, "/__tillgrove/pair", {}, body);
                          });
    }

    // Polls the status until a request is pending, as the window's watch does.
    std::optional<nlohmann::json> wait_pending()
    {
        // Up to 200 polls 10 ms apart, about 2 s plus request time, and a failed poll is simply
        // retried. Returns the first pending entry, or nullopt if none shows up.
        for (int i = 0; i < 200; ++i)
        {
            auto r = control(http::verb::get, "/__tillgrove/control/status");
            if (r)
            {
                auto status = nlohmann::json::parse(r->body());
                // operator[] on the parsed object turns an absent "pending" into null, and null
                // reports empty, so a status without the field counts as nothing pending.
                if (!status["pending"].empty())
                {
                    return status["pending"][0];
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    test::GateHarness gate_;
};

// Lower-cases the code and puts a dash after its fourth character, so "ABCDEFGH" becomes
// "abcd-efgh"; the first test expects the gate to accept this form. A code shorter than four
// characters makes substr(4) throw std::out_of_range.
std::string typed_by_a_person(std::string code)
{
    std::ranges::transform(code, code.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return code.substr(0, 4) + "-" + code.substr(4);
}

TEST_F(Pairing, AllowedPhoneGetsAKeyThatOpensTheGate)
{
    auto const code = new_code();
    // The spaces around the name are expected to be trimmed, both in the pending listing and in
    // the stored phone.
    auto phone = ask(R"({"code":")" + typed_by_a_person(code) + R"(","name":"  Pixel 8  "})");
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["name"], "Pixel 8");
    auto const id = (*pending)["id"].get<std::string>();

    // The decision itself is answered with 204 on the control connection; the key goes to the
    // phone's own request, which is still open.
    auto decided = control(http::verb::post, "/__tillgrove/control/pairing/" + id, R"({"allow":true})");
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->result_int(), 204u);

    auto answer = phone.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200u) << answer->body();
    auto paired = nlohmann::json::parse(answer->body());
    auto const key = paired["key"].get<std::string>();
    auto const phone_id = paired["phone_id"].get<std::string>();
    // 47 characters: the four of "tgk_" and 43 more.
    EXPECT_EQ(key.size(), 47u);
    EXPECT_TRUE(key.starts_with("tgk_"));
    EXPECT_EQ(phone_id.size(), 16u);

    // phones.json keeps the key's digest, never the key.
    auto const file = gate_.sandbox().read("phones.json");
    EXPECT_EQ(file.find(key), std::string::npos);
    EXPECT_NE(file.find(core::sha256_hex(key)), std::string::npos);
    // The in-memory store agrees with the file: one phone, with the id and the trimmed name that
    // the phone was given.
    auto phones = list_phones(gate_.state().phone_store);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].id, phone_id);
    EXPECT_EQ(phones[0].name, "Pixel 8");

    // The request is no longer pending, and the key now passes the router's phone check.
    auto status = control(http::verb::get, "/__tillgrove/control/status");
    EXPECT_EQ(nlohmann::json::parse(status->body())["pending"].size(), 0u);
    // A raw request head is parsed into RequestHead so that authenticate_phone can be called
    // directly; it yields the id of the phone the bearer key belongs to.
    RequestHead head;
    RequestParser parser(head);
    std::string const request = "GET /api/x HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\n\r\n";
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(authenticate_phone(gate_.state(), head), phone_id);
}

// A request without a name is listed as "Phone", and denying it answers the phone with 403. The
// second part leaves a request undecided until pair_wait runs out.
TEST_F(Pairing, DeniedAndUndecidedRequests)
{
    auto denied = ask(R"({"code":")" + new_code() + R"("})");
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["name"], "Phone");
    // The control answer is not checked here; the phone's 403 shows that the denial took effect.
    control(
        http::verb::post, "/__tillgrove/control/pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":false})");
    auto d = denied.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result_int(), 403u);
    EXPECT_EQ(d->body(), R"({"error":"denied"})");

    gate_.state().pair_wait = 300ms;
    // A JSON array holding the code and a null is accepted as well: it gets past the code check
    // and waits, and with no decision it ends in 408 after the 300 ms wait.
    auto waited = ask(R"([")" + new_code() + R"(", null])");
    auto t = waited.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->result_int(), 408u);
    EXPECT_EQ(t->body(), R"({"error":"timeout"})");
    // The pairing state is read under its own mutex, since gate threads write it. The timed-out
    // request is gone from the pending list, and no phone was stored.
    std::lock_guard lock(gate_.state().pairing_state.mutex);
    EXPECT_TRUE(gate_.state().pairing_state.value.pending.empty());
    EXPECT_TRUE(list_phones(gate_.state().phone_store).empty());
}

// Each refused request is answered at once and adds nothing to the pending list. Body errors
// answer 400 and code errors 403, and only the two code errors add to the failure count.
TEST_F(Pairing, RefusedRequestsLeaveNoPendingEntry)
{
    auto const code = new_code();
    // 70 KiB, which is past the pair body size cap.
    std::string const big(70 * 1024, 'x');
    struct Row
    {
        char const* name;
        std::string body;
        unsigned status;
        char const* answer;
    };
    // "repeated key" expects a body that gives "code" twice to be refused rather than resolved to
    // one value. In "tab inside the code", the literal puts a backslash and a t into the body,
    // which JSON decodes as a real tab. The body is therefore valid, but the code is refused, so
    // the tab is not dropped the way a dash is.
    std::array const rows{
        Row{"not JSON", "code", 400, R"({"error":"body"})"},
        Row{"no code", R"({"name":"P"})", 400, R"({"error":"body"})"},
        Row{"repeated key", R"({"code":"a","code":"b"})", 400, R"({"error":"body"})"},
        Row{"over the size cap", R"({"code":")" + big + R"("})", 400, R"({"error":"body"})"},
        Row{"wrong code", R"({"code":"AAAAAAAA"})", 403, R"({"error":"code"})"},
        Row{"tab inside the code",
            R"({"code":")" + code.substr(0, 4) + "\\t" + code.substr(4) + R"("})",
            403,
            R"({"error":"code"})"},
    };
    for (auto const& row : rows)
    {
        // get() is called right away, so the rows run one after another, each on its own
        // connection.
        auto r = ask(row.body).get();
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->result_int(), row.status) << row.name;
        EXPECT_EQ(r->body(), row.answer) << row.name;
    }
    std::lock_guard lock(gate_.state().pairing_state.mutex);
    EXPECT_TRUE(gate_.state().pairing_state.value.pending.empty());
    EXPECT_EQ(gate_.state().pairing_state.value.failures, 2u) << "only code checks count as failures";
}

// Sent raw so the body can be chunked. The chunk size 8000 is hex for 32768, so three chunks carry
// 96 KiB with no Content-Length up front, and the gate answers with the same 400 as it does for an
// oversized body that has a length.
TEST_F(Pairing, ChunkedBodyPastTheCapIsRefused)
{
    test::Client phone(gate_.port());
    std::string const chunk(32 * 1024, 'x');
    std::string request = "POST /__tillgrove/pair HTTP/1.1\r\nHost: gate.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i)
    {
        request += "8000\r\n" + chunk + "\r\n";
    }
    request += "0\r\n\r\n";
    phone.send_raw(request);
    auto r = phone.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400u);
    EXPECT_EQ(r->body(), R"({"error":"body"})");
}

// Nine wrong codes leave the code in place, and the tenth removes it, so the right code then also
// gets 403. A code issued afterwards passes the check again, which the 408 after the short 200 ms
// wait shows, since that request is left undecided.
TEST_F(Pairing, TenthFailedCheckDropsTheCodeUntilANewOne)
{
    auto const code = new_code();
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ(ask(R"({"code":"WRONG"})").get()->result_int(), 403u);
    }
    EXPECT_TRUE(gate_.state().pairing_state.value.code.has_value());
    EXPECT_EQ(ask(R"({"code":"WRONG"})").get()->result_int(), 403u);
    EXPECT_EQ(ask(R"({"code":")" + code + R"("})").get()->result_int(), 403u);

    gate_.state().pair_wait = 200ms;
    EXPECT_EQ(ask(R"({"code":")" + new_code() + R"("})").get()->result_int(), 408u) << "a new code works again";
}

TEST_F(Pairing, PausedGateRefusesNewRequestsButLetsWaitingOnesFinish)
{
    auto waiting = ask(R"({"code":")" + new_code() + R"("})");
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    // The pause is set while one request is pending.
    control(http::verb::put, "/__tillgrove/control/settings", R"({"paused":true})");

    // The new request gets 503 with x-tillgrove-computer set to paused, rather than a code answer.
    auto refused = ask(R"({"code":"ABCDEFGH"})").get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503u);
    EXPECT_EQ((*refused)["x-tillgrove-computer"], "paused");

    control(
        http::verb::post, "/__tillgrove/control/pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":true})");
    // The request that was already waiting can still be allowed, and it gets its key.
    auto answer = waiting.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
}

// A pair_wait of 5 s keeps the request pending through the pauses below. The request is written by
// hand on the client's socket, and the block ends without reading, so the connection closes while
// the request waits.
TEST_F(Pairing, PhoneThatHangsUpGetsNoKey)
{
    gate_.state().pair_wait = 5s;
    auto const code = new_code();
    {
        test::Client phone(gate_.port());
        http::request<http::string_body> req{http::verb::post, "/__tillgrove/pair", 11};
        req.set(http::field::host, "gate.test");
        req.body() = R"({"code":")" + code + R"("})";
        req.prepare_payload();
        http::write(phone.socket(), req);
        ASSERT_TRUE(wait_pending());
    }
    // The phone is gone; allowing it now must not create a phone nobody holds the key of.
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    // These pauses give the gate time to handle the closed connection, and then the decision,
    // before the store is read.
    std::this_thread::sleep_for(300ms);
    control(
        http::verb::post, "/__tillgrove/control/pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":true})");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(list_phones(gate_.state().phone_store).empty());
}

TEST_F(Pairing, AllowedPhoneWhoseSaveFailsGetsTheSaveError)
{
    // A directory named phones.json.tmp makes saving the phone fail. The allowed phone then gets
    // 500 with the system's error text, and no phone is kept.
    std::filesystem::create_directory(gate_.sandbox().path("phones.json.tmp"));
    auto phone = ask(R"({"code":")" + new_code() + R"("})");
    auto pending = wait_pending();
    ASSERT_TRUE(pending);
    control(
        http::verb::post, "/__tillgrove/control/pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":true})");
    auto answer = phone.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 500u);
    EXPECT_EQ(answer->body(), R"({"error":"save","message":"Is a directory"})");
    EXPECT_TRUE(list_phones(gate_.state().phone_store).empty()) << "no phone is listed that holds no key";

    // The phone's next try, once the file can be written, pairs it once.
    std::filesystem::remove(gate_.sandbox().path("phones.json.tmp"));
    // Each try uses a freshly issued code.
    auto again = ask(R"({"code":")" + new_code() + R"("})");
    pending = wait_pending();
    ASSERT_TRUE(pending);
    control(
        http::verb::post, "/__tillgrove/control/pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":true})");
    auto paired = again.get();
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->result_int(), 200u) << paired->body();
    auto const listed = list_phones(gate_.state().phone_store);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, nlohmann::json::parse(paired->body())["phone_id"]);
    // The file holds exactly one phone, so the failed save left nothing behind in it.
    EXPECT_EQ(parse_phones(gate_.sandbox().read("phones.json"))->size(), 1u);
}

} // namespace
} // namespace tillgrove::gate
