// The engine account client against a scripted engine on loopback (the stand-in HTTP service).
#include <array>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "services/engine_client.h"
#include "support/child_process.h"
#include "support/fake_http_client.h"
#include "support/platform_stand_in.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using nlohmann::json;
using test::FakeSecretStore;
using test::PlatformStandIn;
using test::run_async;

// The exact sentence ensure_account gives when the engine reports an existing account but the
// store holds no password; the tests compare it whole, not by prefix.
constexpr auto ForeignSentence =
    "This computer's engine already has an account Tillgrove doesn't know. Use \"Start over\" to reset it.";

// Wraps rule objects into the {"rules": [...]} script the scripted engine takes, keeping the order
// they are given in.
json rules(std::initializer_list<json> list)
{
    return json{{"rules", json(list)}};
}

// Builds a rule answering /api/auth/status with the JSON serialized as body text; e.g.
// status_rule({{"needsSetup", true}}) answers 200 with the body {"needsSetup":true}.
json status_rule(json const& answer, int status = 200)
{
    return {{"path", "/api/auth/status"}, {"status", status}, {"body", answer.dump()}};
}

// Builds a client for a loopback port; a failed factory is reported with its message through
// EXPECT_TRUE.
std::unique_ptr<EngineClient> client_for(std::uint16_t port)
{
    auto client = new_engine_client(port);
    EXPECT_TRUE(client) << client.error().message;
    return std::move(*client);
}

bool is_password(std::string const& text)
{
    // regex_match must cover the whole text, so only exactly 32 ASCII letters or digits pass; 31
    // or 33 characters fail.
    return std::regex_match(text, std::regex("[A-Za-z0-9]{32}"));
}

TEST(EngineClient, AFreshEngineGetsOneAccountWhosePasswordIsStored)
{
    // Setup is needed and registration answers 201, so ensure_account should check status, then
    // register once.
    PlatformStandIn engine(rules({status_rule({{"needsSetup", true}}),
                                  {{"path", "/api/auth/register"}, {"status", 201}, {"body", R"({"success":true})"}}}));
    FakeSecretStore store;
    auto client = client_for(engine.port());
    auto r = run_async(client->ensure_account(store));
    ASSERT_TRUE(r) << r.error().sentence();

    auto const seen = engine.requests();
    // Exactly two requests: one status check and one registration; any retry or extra call changes
    // the count.
    ASSERT_EQ(seen.size(), 2U);
    // The status request carries no header of the program's own.
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["target"], "/api/auth/status");
    for (auto const& h : seen[0]["headers"])
    {
        auto const name = h[0].get<std::string>();
        // Host and Accept are the only header names allowed on the status request.
        EXPECT_TRUE(name == "Host" || name == "Accept") << name;
    }
    EXPECT_EQ(seen[1]["method"], "POST");
    EXPECT_EQ(seen[1]["target"], "/api/auth/register");
    std::smatch m;
    auto const body = seen[1]["body"].get<std::string>();
    // The body must have these two keys in this order with no spaces; the captured group is the
    // generated password.
    ASSERT_TRUE(
        std::regex_match(body, m, std::regex(R"re(\{"password":"([A-Za-z0-9]{32})","username":"tillgrove"\})re")))
        << body;
    // The stored "engine-password" equals the password sent, so the store holds what the engine
    // was given.
    EXPECT_EQ(store.entries.at("engine-password"), m[1].str());
    // CRLF on both sides makes sure content-type is a whole header line of its own.
    EXPECT_NE(seen[1]["head"].get<std::string>().find("\r\ncontent-type: application/json\r\n"), std::string::npos);
}

// The new password must never reach a proxy the user configured.
TEST(EngineClient, ProxiesNeverSeeTheEngineTraffic)
{
    // The registration rule names only a path and a body; any answer the engine accepts is enough
    // here.
    PlatformStandIn engine(
        rules({status_rule({{"needsSetup", true}}), {{"path", "/api/auth/register"}, {"body", "{}"}}}));
    PlatformStandIn proxy;
    // Every common proxy variable points at a second listening server and both no_proxy spellings
    // are unset, so nothing in the environment exempts loopback; the client must bypass proxies by
    // itself.
    test::ScopedEnv http_proxy("http_proxy", proxy.origin());
    test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.origin());
    test::ScopedEnv all_proxy("ALL_PROXY", proxy.origin());
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    FakeSecretStore store;
    auto client = client_for(engine.port());
    auto r = run_async(client->ensure_account(store));
    ASSERT_TRUE(r) << r.error().sentence();
    EXPECT_EQ(engine.requests().size(), 2U);
    // An empty request list on the proxy server shows the password went straight to the engine.
    EXPECT_TRUE(proxy.requests().empty());
}

// Only a JSON true asks for the first account; everything else means the account exists already.
TEST(EngineClient, AnyOtherStatusNeedsTheStoredPassword)
{
    struct Row
    {
        char const* name;
        json answer;
        int status;
    };
    // Only a JSON boolean true means setup is needed; a string "true", the number 1, null, a
    // missing key, a non-object body and a 500 carrying false all count as an existing account.
    std::array const rows = {
        Row{"false", {{"needsSetup", false}}, 200},
        Row{"the string true", {{"needsSetup", "true"}}, 200},
        Row{"the number 1", {{"needsSetup", 1}}, 200},
        Row{"null", {{"needsSetup", nullptr}}, 200},
        Row{"an empty object", json::object(), 200},
        Row{"an empty array", json::array(), 200},
        Row{"status 500 with false", {{"needsSetup", false}}, 500},
    };
    PlatformStandIn engine;
    auto client = client_for(engine.port());
    for (auto const& row : rows)
    {
        // Re-scripting the same server between rows keeps one client and one port for every row.
        engine.set_script(rules({status_rule(row.answer, row.status)}));
        FakeSecretStore with_password;
        with_password.entries["engine-password"] = "anything";
        // With a stored password, an existing account is accepted whatever form the answer took.
        auto r = run_async(client->ensure_account(with_password));
        EXPECT_TRUE(r) << row.name;
        FakeSecretStore empty;
        // With an empty store the same answer gives ForeignSentence, and the store stays empty: no
        // password is made up for a foreign account.
        r = run_async(client->ensure_account(empty));
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().sentence(), ForeignSentence) << row.name;
        EXPECT_TRUE(empty.entries.empty()) << row.name;
        // These answers still count as the engine answering, so wait_ready succeeds, even for the
        // row answering 500.
        EXPECT_TRUE(run_async(client->wait_ready(std::chrono::seconds(5)))) << row.name;
    }
    // No row ever reached /api/auth/register: every request the server saw was a status check.
    for (auto const& request : engine.requests())
    {
        EXPECT_EQ(request["target"], "/api/auth/status");
    }
}

TEST(EngineClient, ARefusedOrLostRegistrationStoresNothing)
{
    struct Row
    {
        char const* name;
        json register_answer;
        // An error for the store's sets to give back; nullopt lets sets succeed.
        std::optional<base::Error> store_failure;
        // The expected start of the error sentence; starts_with allows the connection-closed
        // detail after the prefix.
        std::string sentence;
    };
    // Refusals put the engine's body after the prefix, empty when there is none; a store failing
    // after a 200 is reported with the store's own message; a closed connection is no answer.
    std::array const rows = {
        Row{"409 with a body",
            {{"status", 409}, {"body", "taken"}},
            std::nullopt,
            "The engine refused the new account: taken"},
        Row{"400 without a body", {{"status", 400}}, std::nullopt, "The engine refused the new account: "},
        Row{"a store that fails after the engine took it",
            {{"status", 200}, {"body", "{}"}},
            base::Error{base::ErrorCode::Unavailable, "This computer's password store is not available."},
            "The engine refused the new account: This computer's password store is not available."},
        Row{"the connection closes", {{"close", true}}, std::nullopt, "The engine didn't answer: "},
    };
    PlatformStandIn engine;
    auto client = client_for(engine.port());
    for (auto const& row : rows)
    {
        json answer = row.register_answer;
        // The register path is added to the row's answer, after a status rule asking for setup, so
        // every row reaches registration.
        answer["path"] = "/api/auth/register";
        engine.set_script(rules({status_rule({{"needsSetup", true}}), answer}));
        FakeSecretStore store;
        store.fail_sets = row.store_failure;
        auto r = run_async(client->ensure_account(store));
        ASSERT_FALSE(r) << row.name;
        EXPECT_TRUE(r.error().sentence().starts_with(row.sentence)) << row.name << ": " << r.error().sentence();
        // In every row the store ends empty: a refused or lost registration keeps no password, and
        // a failing set stores nothing.
        EXPECT_TRUE(store.entries.empty()) << row.name;
    }
}

TEST(EngineClient, AnAnswerThatIsNotJsonIsNoAnswer)
{
    // The first rule serves its HTML body to two status requests, then the next rule answers with
    // valid JSON, as the count of three below shows.
    PlatformStandIn engine(rules({{{"path", "/api/auth/status"}, {"times", 2}, {"body", "<html>starting</html>"}},
                                  status_rule({{"needsSetup", false}})}));
    auto client = client_for(engine.port());
    auto r = run_async(client->status());
    ASSERT_FALSE(r);
    // A body that doesn't parse as JSON is NoAnswer even under status 200, not an account state.
    EXPECT_EQ(r.error().kind, EngineErrorKind::NoAnswer);
    EXPECT_TRUE(r.error().sentence().starts_with("The engine didn't answer: ")) << r.error().sentence();

    // wait_ready counts it as no answer and tries again half a second later.
    auto const start = std::chrono::steady_clock::now();
    // wait_ready meets the second HTML answer, waits, and succeeds on the third request; 450 ms
    // instead of 500 allows for timing slack.
    EXPECT_TRUE(run_async(client->wait_ready(std::chrono::seconds(10))));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    // Three requests: one from status(), two from wait_ready.
    EXPECT_EQ(engine.requests().size(), 3U);
}

TEST(EngineClient, WaitReadyGivesUpAfterItsLimit)
{
    // Every connection closes without an answer, so every request is counted.
    PlatformStandIn engine(rules({{{"close", true}}}));
    auto client = client_for(engine.port());
    auto const start = std::chrono::steady_clock::now();
    // With a 1.5 s limit, wait_ready keeps trying until at least then and gives up well short of 4
    // s.
    EXPECT_FALSE(run_async(client->wait_ready(std::chrono::milliseconds(1500))));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    // At 0, 0.5, 1.0 and 1.5 s, give or take the requests' own time.
    auto const count = engine.requests().size();
    // About four attempts at half-second steps; 3 to 5 allows the requests' own time to shift the
    // last one.
    EXPECT_GE(count, 3U);
    EXPECT_LE(count, 5U);

    // Nothing listening at all.
    auto unused = client_for(test::free_loopback_port());
    // With nothing listening, even a zero limit makes an attempt and reports failure.
    EXPECT_FALSE(run_async(unused->wait_ready(std::chrono::milliseconds(0))));
    FakeSecretStore store;
    // ensure_account's own status check fails the same way, as NoAnswer.
    auto r = run_async(unused->ensure_account(store));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::NoAnswer);
    EXPECT_TRUE(r.error().sentence().starts_with("The engine didn't answer: ")) << r.error().sentence();
}

// A body that breaks off after the status: no answer for the status request, while a registration
// whose 2xx status arrived was taken by the engine and its password must be kept.
TEST(EngineClient, ABodyLostAfterTheStatus)
{
    // EngineClient takes the HTTP client it uses, so the answers pushed here are what it receives,
    // in order, and its requests are recorded.
    auto http = std::make_shared<test::FakeHttpClient>();
    EngineClient client("http://127.0.0.1:1", http);
    core::HttpAnswer broken;
    broken.status = 200;
    // An answer with a status but a body_error; for status() this is no answer, and the error text
    // is carried into the sentence.
    broken.body_error = "Operation timed out after 5000 milliseconds with 3 bytes received";
    http->push(broken);
    auto status = run_async(client.status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().sentence(),
              "The engine didn't answer: Operation timed out after 5000 milliseconds with 3 bytes received");

    // Setup is needed, then registration gets the same broken answer: its 200 status counts as the
    // engine taking the account, so ensure_account succeeds and keeps the password.
    http->push_answer(200, R"({"needsSetup":true})");
    http->push(broken);
    FakeSecretStore store;
    auto r = run_async(client.ensure_account(store));
    ASSERT_TRUE(r) << r.error().sentence();
    auto const requests = http->requests();
    // Three requests: the earlier status() call, the status check, and the registration.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[2].url, "http://127.0.0.1:1/api/auth/register");
    // The registration body carries exactly the stored password, so the kept password is the one
    // the engine received.
    EXPECT_EQ(*requests[2].body,
              R"({"password":")" + store.entries.at("engine-password") + R"(","username":"tillgrove"})");
}

// Uniform over 62 characters: a byte taken modulo 62 would make the first eight characters a
// quarter more likely, which these counts would show.
TEST(EnginePassword, ThirtyTwoCharactersDrawnUniformly)
{
    // Counts each character over all passwords: 2000 × 32 = 64000 characters in all.
    std::map<char, int> counts;
    std::string previous;
    constexpr int Passwords = 2000;
    for (int i = 0; i < Passwords; ++i)
    {
        auto const password = new_engine_password();
        ASSERT_TRUE(is_password(password)) << password;
        // Consecutive passwords must differ, a coarse check that each call draws anew.
        EXPECT_NE(password, previous);
        previous = password;
        for (char c : password)
        {
            ++counts[c];
        }
    }
    // All 62 letters and digits turn up, and nothing else, since every password passed
    // is_password.
    ASSERT_EQ(counts.size(), 62U);
    double const expected = Passwords * 32.0 / 62.0; // about 1032, standard deviation about 32
    for (auto const& [c, n] : counts)
    {
        // ±15% is about ±155 around 1032, near five standard deviations, while a quarter more
        // (about 1290) for eight characters would fall well outside.
        EXPECT_GT(n, expected * 0.85) << c;
        EXPECT_LT(n, expected * 1.15) << c;
    }
}

TEST(EngineClient, TheFactoryMakesAClientForTheLoopbackPort)
{
    auto client = new_engine_client(3191);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->base(), "http://127.0.0.1:3191");
    // engine_factory gives a callable taking a port, whose result holds a non-null client.
    auto api = engine_factory()(3192);
    ASSERT_TRUE(api);
    EXPECT_NE(api->get(), nullptr);
}

} // namespace
} // namespace tillgrove::services
