// The stay-reachable and remote-screen commands, with the real gate for keeping awake and real
// listeners for the screen probe.
#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "services/screen_probe.h"
#include "support/window_app.h"
#include "window/awake_commands.h"
#include "window/gate_client.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> const AllServices{
    "com.fennawick.tillgrove.engine", "com.fennawick.tillgrove.connector", "com.fennawick.tillgrove.gate"};

TEST(AwakeStatus, AddsTheStepOnlyWhenServicesAndLoginItemAreOn)
{
    struct Row
    {
        char const* name;
        std::vector<std::string> running;
        bool login_item;
        char const* answer;
        bool step;
    };
    std::array<Row, 3> const rows{{
        {"nothing set up",
         {},
         false,
         R"({"engine":false,"connector":false,"gate":false,"login_item":false,"keep_awake":true})",
         false},
        {"login item off",
         AllServices,
         false,
         R"({"engine":true,"connector":true,"gate":true,"login_item":false,"keep_awake":true})",
         false},
        {"all on",
         AllServices,
         true,
         R"({"engine":true,"connector":true,"gate":true,"login_item":true,"keep_awake":true})",
         true},
    }};
    for (auto const& row : rows)
    {
        test::WindowApp w;
        w.services->running = row.running;
        if (row.login_item)
        {
            w.services->login_item = "/usr/bin/tillgrove";
        }
        auto const answer = w.invoke("awake_status");
        EXPECT_TRUE(answer.ok) << row.name;
        EXPECT_EQ(answer.text, row.answer) << row.name;
        // The step is saved to disk as well as held in memory, so state.json exists in exactly the
        // rows whose step is expected.
        EXPECT_EQ(std::filesystem::exists(w.sandbox.path("state.json")), row.step) << row.name;
        // A fresh App is built for each row, so neither the state file nor the in-memory step
        // carries over from an earlier row.
        EXPECT_EQ(core::has_step(w.app.state, "awake"), row.step) << row.name;
    }
}

TEST(AwakeStatus, RewritesTheStateOnEveryCallAndAnswersAFailedSave)
{
    test::WindowApp w;
    w.services->running = AllServices;
    w.services->login_item = "/usr/bin/tillgrove";
    ASSERT_TRUE(w.invoke("awake_status").ok);
    // Removing the file after the first save shows that the second call writes the state again,
    // even though the App already holds the step in memory.
    std::filesystem::remove(w.sandbox.path("state.json"));
    ASSERT_TRUE(w.invoke("awake_status").ok);
    // The reloaded file holds "awake" once, so repeated calls do not duplicate the step.
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"awake"});

    // A directory where the temporary file goes makes the save fail. The command then answers the
    // system's error text, which shows that the save passes through state.json.tmp.
    std::filesystem::create_directory(w.sandbox.path("state.json.tmp"));
    EXPECT_EQ(w.invoke("awake_status").text, "Is a directory");
}

TEST(AwakeSet, NeedsAnAddress)
{
    test::WindowApp w;
    // With no gate port and no control key there is no address, so even a valid boolean is refused
    // with NeedAddress. The second call also has no address, yet it reports the type error, so the
    // arguments are checked before the address.
    EXPECT_EQ(w.invoke("awake_set", {{"on", true}}).text, NeedAddress);
    EXPECT_EQ(w.invoke("awake_set", {{"on", "true"}}).text,
              "invalid args `on` for command `awake_set`: invalid type: string \"true\", expected a boolean");
}

TEST(AwakeSet, SwitchesKeepingAwakeAtTheGate)
{
    std::string const key(64, 'a');
    test::Sandbox data;
    auto const port = test::free_port();
    // The gate reads its port from its own data folder's state.json, while the App below is given
    // the same port in memory.
    data.write("state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    // Both the gate and the App's secret store hold the same 64-character control key.
    test::GateProcess gate(data.root(), {{"control-key", key}, {"engine-password", "pw"}});
    ASSERT_TRUE(gate.wait_listening(port, 30s)) << gate.stderr_text();

    test::WindowApp w;
    w.secrets->entries["control-key"] = key;
    w.app.state.gate_port = port;
    w.services->running = AllServices;
    w.services->login_item = "/usr/bin/tillgrove";
    // An extra key is ignored.
    EXPECT_EQ(w.invoke("awake_set", {{"on", false}, {"x", 1}}).text, "null");
    EXPECT_EQ(w.invoke("awake_status").text,
              R"({"engine":true,"connector":true,"gate":true,"login_item":true,"keep_awake":false})");
    // The step is still recorded while keep_awake is off: it depends on the services and the login
    // item, not on the switch.
    EXPECT_TRUE(core::has_step(w.app.state, "awake"));
    EXPECT_EQ(w.invoke("awake_set", {{"on", true}}).text, "null");
    // Turning the switch back on is read back from the gate through awake_status.
    EXPECT_EQ(json::parse(w.invoke("awake_status").text)["keep_awake"], true);
}

TEST(ScreenCheck, RecordsTheStepOnceWhileTheScreenServerAnswers)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor vnc(io);
    boost::system::error_code ec;
    vnc.open(boost::asio::ip::tcp::v4(), ec);
    vnc.set_option(boost::asio::socket_base::reuse_address(true), ec);
    // The screen server's fixed port is bound on loopback. If another process holds that port, the
    // test is skipped instead of failing.
    vnc.bind({boost::asio::ip::make_address("127.0.0.1"), services::VncPort}, ec);
    if (ec)
    {
        GTEST_SKIP() << "port " << services::VncPort << " is taken: " << ec.message();
    }
    vnc.listen(16, ec);
    ASSERT_FALSE(ec);

    test::WindowApp w;
    EXPECT_EQ(w.invoke("screen_check").text, "true");
    EXPECT_EQ(w.invoke("screen_check").text, "true");
    // Two successful checks record the "screen" step only once.
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"screen"});

    vnc.close();
    // After the listener closes and the file is removed, a failed check saves nothing, so no new
    // state.json appears.
    std::filesystem::remove(w.sandbox.path("state.json"));
    EXPECT_EQ(w.invoke("screen_check").text, "false");
    EXPECT_FALSE(std::filesystem::exists(w.sandbox.path("state.json")));
}

TEST(ScreenSkip, AddsItsStepBesideScreen)
{
    test::WindowApp w;
    // With "screen" already done, screen_skip appends "screen-skipped" after it, and the second
    // call adds nothing more.
    w.app.state.steps_done = {"screen"};
    EXPECT_EQ(w.invoke("screen_skip").text, "null");
    EXPECT_EQ(w.invoke("screen_skip").text, "null");
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done,
              (std::vector<std::string>{"screen", "screen-skipped"}));
}

} // namespace
} // namespace tillgrove::window
