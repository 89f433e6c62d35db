// The platform client against the stand-in platform service on loopback (tests/fakes/).
#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/maker_api.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::core
{
namespace
{

using nlohmann::json;
using test::PlatformStandIn;
using test::run_async;

// Exercises the platform client against the PlatformStandIn service on loopback, plus the pure
// helpers around it: the answer readers, the API base taken from TILLGROVE_API, the site derived
// from it, and the machine's arch. Client tests script the service's answers as a JSON object
// holding a "rules" array, call an operation through run_async, and check either the result or the
// error's kind, status and sentence. Some tests then read the requests the service recorded to
// check method, target, headers and body. set_script swaps the script between calls, so one
// service can serve many table rows in turn.
std::shared_ptr<PlatformClient> client_for(std::string base, std::chrono::milliseconds deadline = PlatformDeadline)
{
    // new_platform_client gives a result that holds either a client or an error; the expectation
    // prints the error's message in the test output when construction fails.
    auto client = new_platform_client(std::move(base), deadline);
    EXPECT_TRUE(client) << client.error().message;
    return *client;
}

// Builds one script rule from a status and a raw text body; other rules in this file use the keys
// path, json, body_hex, close, delay, sent_bytes and stall instead of or beside these.
json rule(int status, std::string body)
{
    return {{"status", status}, {"body", std::move(body)}};
}

// Wraps the rules into the script shape the service takes, e.g. script({rule(401, "")}) gives
// {"rules":[{"status":401,"body":""}]}.
json script(std::initializer_list<json> rules)
{
    return {{"rules", json(rules)}};
}

// Concatenates piece the given number of times and returns an empty string for zero or fewer;
// repeat("é", 150) holds 150 characters but 300 bytes, since é takes two bytes in UTF-8.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
    {
        out += piece;
    }
    return out;
}

TEST(PlatformClient, MapsEveryStatusAndBodyToItsKindAndSentence)
{
    // One case per row: the rule the service answers with, and the kind and user-facing sentence
    // send_code must produce; name labels any failure.
    struct Row
    {
        char const* name;
        json answer;
        PlatformErrorKind kind;
        std::string sentence;
    };
    // By these rows, 401 is SignedOut whatever the body, and 422 is InvalidCode only for the exact
    // lower-case code. 429 is TooManyAttempts only for a string code of too_many_attempts and
    // TooManyRequests otherwise. A string message replaces the raw body in the sentence, while a
    // message that is a number or null leaves the raw body. The 503 row cuts by characters, not
    // bytes: 150 é plus 150 € is 300 characters, and the kept 200 are all 150 é plus 50 €.
    std::array const rows = {
        Row{"401 whatever the body says",
            rule(401, R"({"error":"invalid_code","message":"x"})"),
            PlatformErrorKind::SignedOut,
            "You're signed out. Sign in again."},
        Row{"401 without a body", rule(401, ""), PlatformErrorKind::SignedOut, "You're signed out. Sign in again."},
        Row{"422 invalid_code",
            rule(422, R"({"error":"invalid_code"})"),
            PlatformErrorKind::InvalidCode,
            "That code isn't right. Check it and try again."},
        Row{"422 with the code in another case",
            rule(422, R"({"error":"INVALID_CODE"})"),
            PlatformErrorKind::Api,
            R"(Tillgrove answered with an error (422): {"error":"INVALID_CODE"})"},
        Row{"422 with a message",
            rule(422, R"({"error":"bad","message":"Bad e-mail."})"),
            PlatformErrorKind::Api,
            "Tillgrove answered with an error (422): Bad e-mail."},
        Row{"429 too_many_attempts",
            rule(429, R"({"error":"too_many_attempts"})"),
            PlatformErrorKind::TooManyAttempts,
            "Too many wrong codes. Ask for a new code."},
        Row{"429 without a body",
            rule(429, ""),
            PlatformErrorKind::TooManyRequests,
            "Too many requests. Wait a few minutes and try again."},
        Row{"429 with a code that is not a string",
            rule(429, R"({"error":5})"),
            PlatformErrorKind::TooManyRequests,
            "Too many requests. Wait a few minutes and try again."},
        Row{"502 with a message",
            rule(502, R"({"message":"m"})"),
            PlatformErrorKind::AddressFailed,
            "Couldn't create your address: m"},
        Row{"502 with plain text",
            rule(502, "gateway"),
            PlatformErrorKind::AddressFailed,
            "Couldn't create your address: gateway"},
        Row{"500 with a string message",
            rule(500, R"({"message":"Something broke."})"),
            PlatformErrorKind::Api,
            "Tillgrove answered with an error (500): Something broke."},
        Row{"500 with a message that is a number",
            rule(500, R"({"message":5})"),
            PlatformErrorKind::Api,
            R"(Tillgrove answered with an error (500): {"message":5})"},
        Row{"500 with a message that is null",
            rule(500, R"({"message":null})"),
            PlatformErrorKind::Api,
            R"(Tillgrove answered with an error (500): {"message":null})"},
        Row{"503 without a body", rule(503, ""), PlatformErrorKind::Api, "Tillgrove answered with an error (503): "},
        Row{"503 with 300 non-ASCII characters is cut at 200 characters",
            rule(503, repeat("é", 150) + repeat("€", 150)),
            PlatformErrorKind::Api,
            "Tillgrove answered with an error (503): " + repeat("é", 150) + repeat("€", 50)},
        Row{"bytes that are not UTF-8 are replaced",
            json{{"status", 500}, {"body_hex", "ff61e282"}},
            PlatformErrorKind::Api,
            "Tillgrove answered with an error (500): \xEF\xBF\xBD"
            "a\xEF\xBF\xBD"},
        Row{"404 from a route that does not exist",
            rule(404, "<html>Not here</html>"),
            PlatformErrorKind::Api,
            "Tillgrove answered with an error (404): <html>Not here</html>"},
    };
    // One service serves every row; the script is replaced before each call, so each row meets
    // only its own answer.
    PlatformStandIn service;
    auto client = client_for(service.origin() + "/api");
    for (auto const& row : rows)
    {
        service.set_script(script({row.answer}));
        auto r = run_async(client->send_code("a@b.c"));
        // ASSERT ends the whole test at the first row that unexpectedly succeeds, so later rows
        // are not checked after such a failure.
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().kind, row.kind) << row.name;
        EXPECT_EQ(r.error().sentence(), row.sentence) << row.name;
    }
}

// The sign-in calls carry no token, yet a 401 to them still reads as signed out.
TEST(PlatformClient, SignInCallsReadA401AsSignedOut)
{
    // Only verify_code is called here, and the 401 must still map to SignedOut although the call
    // carries no token.
    PlatformStandIn service(script({rule(401, "")}));
    auto client = client_for(service.origin() + "/api");
    auto r = run_async(client->verify_code("a@b.c", "123456", "HOST"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlatformErrorKind::SignedOut);
}

std::string header_value(json const& request, std::string_view name)
{
    for (auto const& h : request["headers"])
    {
        if (h[0].get<std::string>() == name)
        {
            return h[1].get<std::string>();
        }
    }
    return "<none>";
}

TEST(PlatformClient, SendsEachOperationAsTheServiceExpectsIt)
{
    json const sign_in = {
        {"token", "T"}, {"device_id", "D"}, {"user", {{"id", 7}, {"email", "a@b.c"}, {"handle", "h"}}}};
    json const registration = {{"id", "C1"}, {"hostname", "c1.example"}, {"tunnel_token", "TT"}};
    PlatformStandIn service(script({
        {{"path", "/api/auth/verify"}, {"json", sign_in}},
        {{"path", "/api/computers"}, {"status", 201}, {"json", registration}},
        {{"path", "/api/computers/C1/probe"}, {"json", {{"reachable", true}, {"status", 200}}}},
        {{"status", 204}},
    }));
    // Every "/" at the end of the base goes.
    auto client = client_for(service.origin() + "/api//");
    // Trailing slashes are removed from the base, so "/api//" is kept as "/api" and every target
    // below begins "/api/".
    EXPECT_EQ(client->base(), service.origin() + "/api");

    ASSERT_TRUE(run_async(client->send_code("a@b.c")));
    auto signed_in = run_async(client->verify_code("a@b.c", "123456", "HOST"));
    ASSERT_TRUE(signed_in) << signed_in.error().sentence();
    EXPECT_EQ(signed_in->token, "T");
    EXPECT_EQ(signed_in->user.id, 7U);
    // The fields are name, os, arch, app port and screen port; the empty screen port is sent as
    // "screen_port":null, as the expected body shows.
    RegisterBody body{"My box", "linux", "x64", 3110, std::nullopt};
    auto registered = run_async(client->register_computer("tok", body));
    ASSERT_TRUE(registered) << registered.error().sentence();
    EXPECT_EQ(registered->tunnel_token, "TT");
    // Both calls send a PATCH; the empty screen port goes out as null and 3111 as a number.
    ASSERT_TRUE(run_async(client->update_ports("tok", "C1", 3110, std::nullopt)));
    ASSERT_TRUE(run_async(client->update_ports("tok", "C1", 3110, 3111)));
    auto probed = run_async(client->probe("tok", "C1"));
    ASSERT_TRUE(probed) << probed.error().sentence();
    EXPECT_TRUE(probed->reachable);
    EXPECT_EQ(probed->status, 200);
    // The versions map and then the health map are passed; the recorded body lists health before
    // versions and engine before gate, so object keys come out in sorted order rather than the
    // order given.
    ASSERT_TRUE(run_async(client->heartbeat("tok", "C1", {{"engine", "1.37.3"}}, {{"gate", "ok"}, {"engine", "ok"}})));
    ASSERT_TRUE(run_async(client->remove_computer("tok", "C1")));
    // The expected target "/api/devices/D/1" shows the id is placed into the path with its slash
    // unescaped.
    ASSERT_TRUE(run_async(client->remove_device("tok", "D/1")));

    struct Expected
    {
        char const* method;
        char const* target;
        char const* authorization;
        char const* body; // nullptr: no body and no content type
    };
    // Rows follow the order of the calls above, matching the order in which the service recorded
    // the requests.
    std::array const expected = {
        Expected{"POST", "/api/auth/code", "<none>", R"({"email":"a@b.c"})"},
        Expected{"POST",
                 "/api/auth/verify",
                 "<none>",
                 R"({"code":"123456","device":{"kind":"computer","name":"HOST","platform":"linux"},"email":"a@b.c"})"},
        Expected{"POST",
                 "/api/computers",
                 "Bearer tok",
                 R"({"app_port":3110,"arch":"x64","name":"My box","os":"linux","screen_port":null})"},
        Expected{"PATCH", "/api/computers/C1", "Bearer tok", R"({"app_port":3110,"screen_port":null})"},
        Expected{"PATCH", "/api/computers/C1", "Bearer tok", R"({"app_port":3110,"screen_port":3111})"},
        Expected{"GET", "/api/computers/C1/probe", "Bearer tok", nullptr},
        Expected{"POST",
                 "/api/computers/C1/heartbeat",
                 "Bearer tok",
                 R"({"health":{"engine":"ok","gate":"ok"},"versions":{"engine":"1.37.3"}})"},
        Expected{"DELETE", "/api/computers/C1", "Bearer tok", nullptr},
        Expected{"DELETE", "/api/devices/D/1", "Bearer tok", nullptr},
    };
    auto const seen = service.requests();
    // The size check comes first so indexing seen[i] below stays in range.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        auto const& e = expected[i];
        auto const& r = seen[i];
        EXPECT_EQ(r["method"], e.method) << e.target;
        EXPECT_EQ(r["target"], e.target) << e.method;
        // Every request carries accept: application/json, even the GET and DELETE ones that send
        // no body.
        EXPECT_EQ(header_value(r, "accept"), "application/json") << e.target;
        EXPECT_EQ(header_value(r, "authorization"), e.authorization) << e.target;
        EXPECT_EQ(header_value(r, "content-type"), e.body ? "application/json" : "<none>") << e.target;
        // A request without a body is recorded with an empty body.
        EXPECT_EQ(r["body"], e.body ? e.body : "") << e.target;
    }
}

TEST(PlatformClient, OperationsWithoutAResultTakeAny2xxAndProbeRefusesAnEmptyOne)
{
    // A 204 with an empty body answers every call in this first part.
    PlatformStandIn service(script({rule(204, "")}));
    auto client = client_for(service.origin() + "/api");
    EXPECT_TRUE(run_async(client->send_code("a@b.c")));
    EXPECT_TRUE(run_async(client->remove_computer("t", "c")));
    EXPECT_TRUE(run_async(client->remove_device("t", "d")));
    EXPECT_TRUE(run_async(client->update_ports("t", "c", 1, std::nullopt)));
    EXPECT_TRUE(run_async(client->heartbeat("t", "c", {}, {})));
    // The empty body is read as null, which the probe reader refuses; the error reports status 200
    // here although the service sent 204, and below it reports 200 for a 201.
    auto probe = run_async(client->probe("t", "c"));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().sentence(),
              "Tillgrove answered with an error (200): Unexpected answer: invalid type: null, expected struct Probe");

    // send_code reads no result, so even text that isn't JSON passes, while register_computer
    // needs a parsed answer and fails as Api.
    service.set_script(script({rule(201, "not json at all")}));
    EXPECT_TRUE(run_async(client->send_code("a@b.c")));
    auto registration = run_async(client->register_computer("t", register_body("x", 1)));
    ASSERT_FALSE(registration);
    EXPECT_EQ(registration.error().kind, PlatformErrorKind::Api);
    EXPECT_EQ(registration.error().status, 200);

    // A valid JSON string that has the wrong type fails with the reader's own message.
    service.set_script(script({rule(201, R"("x")")}));
    registration = run_async(client->register_computer("t", register_body("x", 1)));
    ASSERT_FALSE(registration);
    EXPECT_EQ(registration.error().sentence(),
              "Tillgrove answered with an error (200): Unexpected answer: invalid type: string \"x\", expected struct "
              "Registration");
}

// read_sign_in takes either an object, ignoring unknown members, or an array in field order
// [token, device_id, user], where user may itself be an array [id, email, handle]. Each error text
// names only the first problem found.
TEST(PlatformRecords, ReadAnswersStrictlyAndDescribeTheFirstProblem)
{
    struct Row
    {
        char const* name;
        char const* text;
        char const* error; // nullptr: accepted
    };
    std::array const sign_in_rows = {
        Row{"object", R"({"token":"T","device_id":"D","user":{"id":1,"email":"e","handle":"h"}})", nullptr},
        Row{"extra members",
            R"({"x":1,"token":"T","device_id":"D","user":{"id":1,"email":"e","handle":"h","y":2}})",
            nullptr},
        Row{"array form with a user array", R"(["T","D",[1,"e","h"]])", nullptr},
        Row{"array with a fourth element",
            R"(["T","D",[1,"e","h"],4])",
            "invalid length 4, expected fewer elements in array"},
        Row{"array with two elements", R"(["T","D"])", "invalid length 2, expected struct SignIn with 3 elements"},
        Row{"no token", R"({"device_id":"D","user":{"id":1,"email":"e","handle":"h"}})", "missing field `token`"},
        Row{"user without handle",
            R"({"token":"T","device_id":"D","user":{"id":1,"email":"e"}})",
            "missing field `handle`"},
        Row{"negative user id",
            R"({"token":"T","device_id":"D","user":{"id":-1,"email":"e","handle":"h"}})",
            "invalid value: integer `-1`, expected u64"},
        Row{"fractional user id",
            R"({"token":"T","device_id":"D","user":{"id":1.5,"email":"e","handle":"h"}})",
            "invalid type: floating point `1.5`, expected u64"},
        Row{"user that is a string",
            R"({"token":"T","device_id":"D","user":"u"})",
            "invalid type: string \"u\", expected struct User"},
        Row{"null", "null", "invalid type: null, expected struct SignIn"},
    };
    // Each text is parsed first; every row's text is valid JSON, so only the reader can refuse it.
    for (auto const& row : sign_in_rows)
    {
        auto r = read_sign_in(json::parse(row.text));
        if (row.error == nullptr)
        {
            // All accepted rows share token "T" and handle "h", so these two checks apply to each
            // of them.
            ASSERT_TRUE(r) << row.name << ": " << r.error();
            EXPECT_EQ(r->token, "T") << row.name;
            EXPECT_EQ(r->user.handle, "h") << row.name;
        }
        else
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error(), row.error) << row.name;
        }
    }

    // A missing status and a null status both give an empty status, but the array form still needs
    // both elements. A status must fit in 16 bits, so 70000, being above 65535, is refused.
    std::array const probe_rows = {
        Row{"status missing", R"({"reachable":true})", nullptr},
        Row{"status null", R"({"reachable":true,"status":null})", nullptr},
        Row{"array with a null status", R"([true,null])", nullptr},
        Row{"array without the status", R"([true])", "invalid length 1, expected struct Probe with 2 elements"},
        Row{"reachable as a string", R"({"reachable":"true"})", "invalid type: string \"true\", expected a boolean"},
        Row{"status past 16 bits",
            R"({"reachable":true,"status":70000})",
            "invalid value: integer `70000`, expected u16"},
        Row{"a number", "5", "invalid type: integer `5`, expected struct Probe"},
    };
    for (auto const& row : probe_rows)
    {
        auto r = read_probe(json::parse(row.text));
        if (row.error == nullptr)
        {
            ASSERT_TRUE(r) << row.name << ": " << r.error();
            EXPECT_TRUE(r->reachable) << row.name;
            // The status is an optional value, and every accepted probe row leaves it empty.
            EXPECT_FALSE(r->status) << row.name;
        }
        else
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error(), row.error) << row.name;
        }
    }
}

// Platform answers keep the last of repeated keys, unlike the files the program reads.
TEST(PlatformClient, RepeatedKeysInAnAnswerCountWithTheirLastValue)
{
    // The later value wins each repeated key: reachable goes false then true and ends true, while
    // status goes 1 then null and ends empty.
    PlatformStandIn service(script({rule(200, R"({"reachable":false,"reachable":true,"status":1,"status":null})")}));
    auto client = client_for(service.origin() + "/api");
    auto r = run_async(client->probe("t", "c"));
    ASSERT_TRUE(r) << r.error().sentence();
    EXPECT_TRUE(r->reachable);
    EXPECT_FALSE(r->status);
}

TEST(PlatformClient, ATokenWithAControlCharacterSendsNothing)
{
    struct Row
    {
        char const* name;
        std::string token;
        bool sent;
    };
    // CR, LF, NUL, DEL and escape each make the call fail before anything is sent; tab is the only
    // control character here that passes.
    std::array const rows = {
        Row{"CR LF would add a header", "abc\r\nx-evil: 1", false},
        Row{"LF alone", "abc\nx", false},
        Row{"NUL", std::string("ab\0c", 4), false},
        Row{"DEL", "ab\x7F", false},
        Row{"escape", "ab\x1B", false},
        Row{"tab is allowed", "ab\tc", true},
    };
    PlatformStandIn service(script({rule(200, R"({"reachable":true})")}));
    auto client = client_for(service.origin() + "/api");
    // Counts only the rows that should reach the service; checking after every row proves a
    // refused token added no request.
    std::size_t expected_requests = 0;
    for (auto const& row : rows)
    {
        auto r = run_async(client->probe(row.token, "c"));
        if (row.sent)
        {
            ++expected_requests;
            EXPECT_TRUE(r) << row.name;
        }
        else
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind, PlatformErrorKind::Network) << row.name;
        }
        EXPECT_EQ(service.requests().size(), expected_requests) << row.name;
    }
}

TEST(PlatformClient, NoAnswerIsTheNetworkSentence)
{
    // This one sentence is expected whenever no answer arrives.
    auto const network = "Can't reach Tillgrove. Check your internet connection.";

    // Nothing listens on the port.
    auto unused = client_for("http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/api");
    auto r = run_async(unused->send_code("a@b.c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence(), network);

    // An empty base is not a URL.
    auto empty = client_for("");
    r = run_async(empty->send_code("a@b.c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlatformErrorKind::Network);

    // The connection closes without an answer.
    PlatformStandIn service(script({{{"close", true}}}));
    auto closing = client_for(service.origin() + "/api");
    r = run_async(closing->send_code("a@b.c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlatformErrorKind::Network);
}

// The deadline covers the whole request: before the status it is Network, after it the body is empty.
TEST(PlatformClient, TheDeadlineBeforeAndAfterTheStatus)
{
    // The first rule holds back the answer to send_code past the 1000 ms deadline. The second
    // sends status 500 and only 5 bytes of its body, then stalls, so the deadline falls after the
    // status has arrived.
    PlatformStandIn service(
        script({{{"path", "/api/auth/code"}, {"delay", 10}},
                {{"status", 500}, {"body", R"({"message":"partial"})"}, {"sent_bytes", 5}, {"stall", 10}}}));
    auto client = client_for(service.origin() + "/api", std::chrono::milliseconds(1000));

    auto start = std::chrono::steady_clock::now();
    auto r = run_async(client->send_code("a@b.c"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlatformErrorKind::Network);
    // The 5-second bound checks that the call ended without waiting out the stalled answer.
    EXPECT_LT(took, std::chrono::seconds(5));

    start = std::chrono::steady_clock::now();
    r = run_async(client->remove_device("t", "d"));
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // Once the status has arrived, the error is Api with that status, and the partly received body
    // is dropped, leaving an empty message.
    EXPECT_EQ(r.error().kind, PlatformErrorKind::Api);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().message, "");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PlatformClient, ApiBaseComesFromTheEnvironmentVerbatim)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> value;
        std::string base;
    };
    // api_base returns the variable unchanged, even an empty value or one with a trailing slash,
    // and falls back to DefaultApiBase only when it is unset or its bytes are not UTF-8.
    std::array const rows = {
        Row{"unset", std::nullopt, DefaultApiBase},
        Row{"set", "http://127.0.0.1:9/api/", "http://127.0.0.1:9/api/"},
        Row{"empty stays empty", "", ""},
        Row{"not UTF-8", "http://\xFF/api", DefaultApiBase},
    };
    for (auto const& row : rows)
    {
        // A nullopt value leaves TILLGROVE_API unset for that row.
        test::ScopedEnv env("TILLGROVE_API", row.value);
        EXPECT_EQ(api_base(), row.base) << row.name;
    }
    test::ScopedEnv env("TILLGROVE_API", "http://127.0.0.1:9/api///");
    auto client = platform_from_env();
    ASSERT_TRUE(client);
    // Unlike api_base, the client built from the environment drops the trailing slashes, so
    // "/api///" becomes "/api".
    EXPECT_EQ((*client)->base(), "http://127.0.0.1:9/api");
}

TEST(PlatformClient, TheSiteIsTheApiBaseWithoutItsApiPath)
{
    struct Row
    {
        char const* name;
        char const* base;
        char const* site;
    };
    // By these rows, trailing slashes go first and then each "/api" ending is removed, so
    // "/api/api" loses both. Slashes uncovered by a removal stay, so "//api" leaves one slash, and
    // an ending such as "/apis" is not removed.
    std::array const rows = {
        Row{"ending /api", "https://tillgrove.example/api", "https://tillgrove.example"},
        Row{"ending /api/", "https://tillgrove.example/api/", "https://tillgrove.example"},
        Row{"two /api in a row", "https://tillgrove.example/api/api", "https://tillgrove.example"},
        Row{"two slashes before api", "https://tillgrove.example//api", "https://tillgrove.example/"},
        Row{"slashes after a removed /api stay", "https://tillgrove.example/x/api", "https://tillgrove.example/x"},
        Row{"any other ending", "https://tillgrove.example/apis", "https://tillgrove.example/apis"},
        Row{"empty", "", ""},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(trim_api_suffix(row.base), row.site) << row.name;
    }
    test::ScopedEnv env("TILLGROVE_API", "http://127.0.0.1:9/api/");
    EXPECT_EQ(site_base(), "http://127.0.0.1:9");
}

TEST(PlatformClient, ArchOfThisMachine)
{
    // x86_64 maps to x64 and aarch64 to arm64; other names, such as riscv64, pass through
    // unchanged.
    EXPECT_EQ(platform_arch("x86_64"), "x64");
    EXPECT_EQ(platform_arch("aarch64"), "arm64");
    EXPECT_EQ(platform_arch("riscv64"), "riscv64");
    // register_body fills in os "linux" and this machine's arch and leaves the screen port empty;
    // only the name and app port come from the caller.
    auto body = register_body("n", 5);
    EXPECT_EQ(body.os, "linux");
    EXPECT_FALSE(body.arch.empty());
    EXPECT_FALSE(body.screen_port);
}

} // namespace
} // namespace tillgrove::core
