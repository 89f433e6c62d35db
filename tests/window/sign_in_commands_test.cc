// The state and sign-in commands through the window's dispatcher, against the stand-in platform
// service and the real gate.
#include <array>

#include <gtest/gtest.h>

#include "core/maker_api.h"
#include "e2e/gate_process.h"
#include "support/platform_stand_in.h"
#include "support/run_async.h"
#include "support/window_app.h"
#include "window/gate_client.h"
#include "window/sign_in_commands.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<core::PlatformApi> client_for(test::PlatformStandIn const& service)
{
    auto client = core::new_platform_client(service.origin() + "/api");
    EXPECT_TRUE(client);
    return *client;
}

json signed_in_answer()
{
    return {{"rules",
             {{{"method", "POST"},
               {"path", "/api/auth/verify"},
               {"json",
                {{"device_id", "d1"},
                 {"token", "t1"},
                 {"user", {{"id", 1}, {"email", "Ann@X.org"}, {"handle", "ann"}}}}}}}}};
}

TEST(StateGet, AnswersTheNineKeysInOrder)
{
    test::WindowApp w;
    EXPECT_EQ(w.invoke("state_get").text,
              R"({"email":null,"handle":null,"device_id":null,"steps_done":[],"projects_dir":null,)"
              R"("computer_id":null,"hostname":null,"engine_port":null,"gate_port":null})");

    w.app.state.email = "a@b.c";
    w.app.state.steps_done = {"sign-in", "check"};
    w.app.state.projects_dir = "/home/u/Code";
    w.app.state.gate_port = 3110;
    EXPECT_EQ(
        w.invoke("state_get").text,
        R"({"email":"a@b.c","handle":null,"device_id":null,"steps_done":["sign-in","check"],)"
        R"("projects_dir":"/home/u/Code","computer_id":null,"hostname":null,"engine_port":null,"gate_port":3110})");
}

TEST(SignedOut, ReadsTheGatesSwitch)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> gate_json;
        char const* answer;
    };
    std::array<Row, 4> const rows{{
        {"no gate.json", std::nullopt, "false"},
        {"switch on", R"({"paused":false,"signed_out":true,"keep_awake":true})", "true"},
        {"switch off", R"({"signed_out":false})", "false"},
        {"unreadable file", "{not json", "false"},
    }};
    for (auto const& row : rows)
    {
        test::WindowApp w;
        if (row.gate_json)
        {
            w.sandbox.write("gate.json", *row.gate_json);
        }
        auto const answer = w.invoke("signed_out");
        EXPECT_TRUE(answer.ok) << row.name;
        EXPECT_EQ(answer.text, row.answer) << row.name;
    }
}

TEST(SignInSendCode, SendsTheAddressTrimmedOfUnicodeBlanks)
{
    struct Row
    {
        char const* name;
        char const* typed;
        char const* sent;
    };
    std::array<Row, 3> const rows{{
        {"spaces", "  ann@x.org ", "ann@x.org"},
        {"no-break and ideographic spaces, tab", "\u00a0\tann@x.org\u3000", "ann@x.org"},
        {"blanks inside stay", " ann @x.org ", "ann @x.org"},
    }};
    test::PlatformStandIn service(json{{"rules", {{{"path", "/api/auth/code"}, {"status", 204}}}}});
    for (auto const& row : rows)
    {
        test::WindowApp w(client_for(service));
        auto const before = service.requests().size();
        auto const answer = w.invoke("sign_in_send_code", {{"email", row.typed}});
        EXPECT_TRUE(answer.ok) << row.name << ": " << answer.text;
        EXPECT_EQ(answer.text, "null") << row.name;
        auto const requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1) << row.name;
        EXPECT_EQ(json::parse(requests.back()["body"].get<std::string>())["email"], row.sent) << row.name;
    }
}

TEST(SignInSendCode, NothingButBlanksSendsAnEmptyAddressAndAnswersThePlatformsError)
{
    test::PlatformStandIn service(
        json{{"rules", {{{"status", 422}, {"json", {{"error", "invalid_email"}, {"message", "Bad address"}}}}}}});
    test::WindowApp w(client_for(service));
    auto const answer = w.invoke("sign_in_send_code", {{"email", " \u2003 "}});
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.text.empty());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(json::parse(service.requests()[0]["body"].get<std::string>())["email"], "");
}

TEST(SignInVerify, StoresTheTokenAndThePlatformsFormOfTheAddress)
{
    test::PlatformStandIn service(signed_in_answer());
    test::WindowApp w(client_for(service));
    test::ScopedEnv name("COMPUTERNAME", "DESK");
    auto const answer = w.invoke("sign_in_verify", {{"email", " ann@x.org "}, {"code", " 123456\n"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "\"ann\"");

    ASSERT_EQ(service.requests().size(), 1u);
    auto const sent = json::parse(service.requests()[0]["body"].get<std::string>());
    EXPECT_EQ(sent["email"], "ann@x.org");
    EXPECT_EQ(sent["code"], "123456");
    EXPECT_EQ(sent["device"]["name"], "DESK");
    EXPECT_EQ(w.secrets->entries["platform-token"], "t1");
    auto const saved = core::load_state(w.sandbox.path("state.json"));
    EXPECT_EQ(saved.email, "Ann@X.org");
    EXPECT_EQ(saved.handle, "ann");
    EXPECT_EQ(saved.device_id, "d1");
    EXPECT_EQ(saved.steps_done, std::vector<std::string>{"sign-in"});

    // A second sign-in leaves one "sign-in" step.
    ASSERT_TRUE(w.invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}}).ok);
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"sign-in"});
}

TEST(SignInVerify, RefusalsChangeNothing)
{
    struct Row
    {
        char const* name;
        json args;
        json rules;
        bool store_fails;
        std::string answer;
        std::size_t requests;
    };
    std::array<Row, 3> const rows{{
        {"no code: refused before any request",
         {{"email", "ann@x.org"}},
         signed_in_answer(),
         false,
         "command sign_in_verify missing required key code",
         0},
        {"wrong code",
         {{"email", "ann@x.org"}, {"code", "1"}},
         json{{"rules", {{{"status", 422}, {"json", {{"error", "invalid_code"}}}}}}},
         false,
         "That code isn't right. Check it and try again.",
         1},
        {"token can't be stored",
         {{"email", "ann@x.org"}, {"code", "1"}},
         signed_in_answer(),
         true,
         platform::StoreUnavailable,
         1},
    }};
    for (auto const& row : rows)
    {
        test::PlatformStandIn service(row.rules);
        test::WindowApp w(client_for(service));
        if (row.store_fails)
        {
            w.secrets->fail_sets = base::Error{base::ErrorCode::Unavailable, platform::StoreUnavailable};
        }
        auto const answer = w.invoke("sign_in_verify", row.args);
        EXPECT_FALSE(answer.ok) << row.name;
        EXPECT_EQ(answer.text, row.answer) << row.name;
        EXPECT_EQ(service.requests().size(), row.requests) << row.name;
        EXPECT_FALSE(w.secrets->entries.contains("platform-token")) << row.name;
        EXPECT_FALSE(std::filesystem::exists(w.sandbox.path("state.json"))) << row.name;
        EXPECT_EQ(w.app.state, core::State{}) << row.name;
    }
}

TEST(SignInVerify, AFailedSaveKeepsTheTokenAndTheChangeInMemory)
{
    test::PlatformStandIn service(signed_in_answer());
    test::WindowApp w(client_for(service));
    std::filesystem::create_directory(w.sandbox.path("state.json.tmp"));
    auto const answer = w.invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Is a directory");
    EXPECT_EQ(w.secrets->entries["platform-token"], "t1");
    EXPECT_EQ(json::parse(w.invoke("state_get").text)["handle"], "ann");
}

class SignInAfterSignOut : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        port_ = test::free_port();
        sandbox_.write("data/state.json", R"({"gate_port":)" + std::to_string(port_) + "}");
        sandbox_.write("data/gate.json", R"({"paused":false,"signed_out":true,"keep_awake":false})");
    }

    // A window app over the data folder with the gate's control key and the state given.
    std::unique_ptr<test::WindowApp> window_app(std::vector<std::string> steps)
    {
        auto w = std::make_unique<test::WindowApp>(client_for(service_), sandbox_.path("data"));
        w->secrets->entries["control-key"] = ControlKey;
        w->app.state.gate_port = port_;
        w->app.state.steps_done = std::move(steps);
        return w;
    }

    static inline std::string const ControlKey = std::string(64, 'c');
    test::Sandbox sandbox_;
    test::PlatformStandIn service_{signed_in_answer()};
    std::uint16_t port_ = 0;
};

TEST_F(SignInAfterSignOut, DropsEveryAddressStepAndClearsTheGatesSwitch)
{
    test::GateProcess gate(sandbox_.path("data"), {{"control-key", ControlKey}, {"engine-password", "pw"}});
    ASSERT_TRUE(gate.wait_listening(port_, 30s)) << gate.stderr_text();
    auto w = window_app({"sign-in", "address", "phone", "address"});

    auto const answer = w->invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "\"ann\"");
    EXPECT_EQ(w->app.state.steps_done, (std::vector<std::string>{"sign-in", "phone"}));
    // The gate itself reports the switch cleared.
    auto client = GateClient::open(port_, *w->secrets);
    ASSERT_TRUE(client);
    auto status = test::run_async(client->status());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(status->signed_out);
    EXPECT_FALSE(status->keep_awake);
}

TEST_F(SignInAfterSignOut, AGateThatIsNotRunningStillAnswersTheHandle)
{
    auto w = window_app({"address", "check"});
    auto const answer = w->invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "\"ann\"");
    EXPECT_EQ(w->app.state.steps_done, (std::vector<std::string>{"check", "sign-in"}));
    EXPECT_TRUE(w->invoke("signed_out").text == "true");
}

TEST_F(SignInAfterSignOut, WithTheSwitchOffAddressStaysAndTheGateIsNotAsked)
{
    // A stand-in in the gate's place records whatever would reach the gate.
    test::PlatformStandIn gate(json{{"rules", {{{"json", json::object()}}}}});
    sandbox_.write("data/gate.json", R"({"signed_out":false})");
    auto w = window_app({"address"});
    w->app.state.gate_port = gate.port();
    auto const answer = w->invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(w->app.state.steps_done, (std::vector<std::string>{"address", "sign-in"}));
    EXPECT_TRUE(gate.requests().empty());

    // With the switch on, the same stand-in is asked to clear it.
    sandbox_.write("data/gate.json", R"({"signed_out":true})");
    auto again = window_app({"address"});
    again->app.state.gate_port = gate.port();
    ASSERT_TRUE(again->invoke("sign_in_verify", {{"email", "ann@x.org"}, {"code", "1"}}).ok);
    EXPECT_FALSE(gate.requests().empty());
}

} // namespace
} // namespace tillgrove::window
