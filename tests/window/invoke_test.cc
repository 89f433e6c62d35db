// Window commands run by tg-invoke: a real App in its own process and its own test session (D-Bus,
// unlocked keyring, HOME), built from the environment the way the window role builds it.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

// Runs tg-invoke with `words` over the data folder inside a private test session, then the shell
// command `after` in the same session, and gives every output line.
std::vector<std::string> invoke(test::Sandbox const& data,
                                std::vector<std::string> const& words,
                                std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                std::string const& after = "true")
{
    test::ChildProcess::Options options;
    options.argv = {"bash",
                    std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh",
                    "sh",
                    "-c",
                    "tgi=$1; shift; \"$tgi\" \"$@\" && " + after,
                    "sh",
                    TG_INVOKE};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    env.emplace_back("TILLGROVE_DATA_DIR", data.root().string());
    env.emplace_back("TG_IN_TEST_SESSION", std::nullopt);
    options.env = env;
    options.pipe_stdout = true;
    auto child = test::ChildProcess::start(options);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    std::vector<std::string> lines;
    if (!child)
    {
        return lines;
    }
    while (auto line = child->read_line(120s))
    {
        lines.push_back(*line);
    }
    EXPECT_TRUE(test::wait_until([&] { return !child->running(); }, 30s));
    EXPECT_EQ(child->stop(), 0);
    return lines;
}

// tg-invoke writing a diagnostics archive over the data folder with a home of its own and no
// credential store to reach; its answer on a pipe.
test::ChildProcess::Options diagnostics_run(test::Sandbox const& data, test::Sandbox const& home)
{
    test::ChildProcess::Options options;
    options.argv = {TG_INVOKE, "diagnostics_save"};
    options.env = {{"TILLGROVE_DATA_DIR", data.root().string()},
                   {"HOME", home.root().string()},
                   {"XDG_CONFIG_HOME", home.path("config").string()},
                   {"DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path("no-bus").string()}};
    options.pipe_stdout = true;
    return options;
}

// With no credential store to reach, the diagnostics archive is still written: the patterns hide
// what they find, and versions.json says that stored values could not be read.
TEST(Invoke, DiagnosticsWithoutACredentialStore)
{
    test::Sandbox data;
    test::Sandbox home;
    std::filesystem::create_directories(data.path("logs"));
    data.write("logs/gate.log", "paired with tgk_Pl4nted-key\n");
    auto child = test::ChildProcess::start(diagnostics_run(data, home));
    ASSERT_TRUE(child) << child.error().message;
    auto const line = child->read_line(60s);
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->starts_with("ok ")) << *line;
    auto const archive = json::parse(line->substr(3)).get<std::string>();
    EXPECT_EQ(
        json::parse(test::shell("unzip -p '" + archive + "' versions.json")),
        json::parse(R"({"stored_credentials":"The stored credentials could not be read, so only text shaped like )"
                    R"(a key or token is hidden."})"));
    EXPECT_EQ(test::shell("unzip -p '" + archive + "' logs/gate.log"), "paired with [hidden]\n");
    EXPECT_TRUE(test::wait_until([&] { return !child->running(); }, 30s));
    EXPECT_EQ(child->stop(), 0);
}

// The archive's path from diagnostics_run, and the highest resident memory /proc showed for tg-invoke
// while it ran (KiB).
std::pair<std::string, long> diagnostics_with_peak(test::Sandbox const& data, test::Sandbox const& home)
{
    auto child = test::ChildProcess::start(diagnostics_run(data, home));
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child)
    {
        return {};
    }
    std::atomic<bool> done = false;
    std::atomic<long> peak = 0;
    std::thread watch(
        [&, pid = child->pid()]
        {
            while (!done)
            {
                peak = std::max(peak.load(), test::peak_resident_kib(pid));
                std::this_thread::sleep_for(10ms);
            }
        });
    auto const line = child->read_line(60s);
    EXPECT_TRUE(test::wait_until([&] { return !child->running(); }, 30s));
    done = true;
    watch.join();
    EXPECT_EQ(child->stop(), 0);
    EXPECT_TRUE(line && line->starts_with("ok ")) << line.value_or("no answer");
    if (!line || !line->starts_with("ok "))
    {
        return {};
    }
    return {json::parse(line->substr(3)).get<std::string>(), peak.load()};
}

// A log of 300 MB costs the archive no more than a short one: only its end is read, and its last 500
// lines are what the archive holds. The log is sparse but for its last lines, so it takes little disk.
TEST(Invoke, DiagnosticsOfAHugeLogReadOnlyItsEnd)
{
    test::Sandbox data;
    test::Sandbox home;
    std::filesystem::create_directories(data.path("logs"));
    data.write("logs/engine.log", "one short line\n");
    auto const idle = diagnostics_with_peak(data, home).second;
    ASSERT_GT(idle, 0);

    std::string lines;
    std::string last;
    for (int i = 0; i < 1000; ++i)
    {
        auto const line = "line " + std::to_string(i) + "\n";
        lines += line;
        if (i >= 500)
        {
            last += line;
        }
    }
    {
        std::ofstream{data.path("logs/engine.log")};
    }
    std::filesystem::resize_file(data.path("logs/engine.log"), 300'000'000);
    {
        std::ofstream out(data.path("logs/engine.log"), std::ios::app | std::ios::binary);
        out << lines;
    }
    auto const [archive, peak] = diagnostics_with_peak(data, home);
    EXPECT_LT(peak - idle, 100 * 1024) << "KiB above the idle run's " << idle;
    EXPECT_EQ(test::shell("unzip -p '" + archive + "' logs/engine.log"), last);
}

TEST(Invoke, AnswersTheOsAndRefusesUnknownNames)
{
    test::Sandbox data;
    EXPECT_EQ(invoke(data, {"State_get", "--", "system_os", "--", "signed_out "}),
              (std::vector<std::string>{
                  "error Command State_get not found", "ok \"linux\"", "error Command signed_out  not found"}));
}

TEST(Invoke, AFailedSaveKeepsTheChangeForTheNextCommand)
{
    test::Sandbox data;
    std::filesystem::create_directory(data.path("state.json.tmp"));
    auto const lines = invoke(data, {"screen_skip", "--", "state_get"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "error Is a directory");
    EXPECT_EQ(json::parse(lines[1].substr(3))["steps_done"], json::array({"screen-skipped"}));
}

// Commands that add steps, all at once: every step lands once and state.json stays whole.
TEST(Invoke, StepsAddedAtOnceAllLand)
{
    test::Sandbox data;
    test::Sandbox home;
    std::filesystem::create_directory(home.path("Code"));
    json const choose{{"path", home.path("Code").string()}};
    std::vector<std::string> words{"--parallel"};
    for (int i = 0; i < 10; ++i)
    {
        if (i > 0)
        {
            words.emplace_back("--");
        }
        switch (i % 3)
        {
        case 0:
            words.emplace_back("screen_skip");
            break;
        case 1:
            words.emplace_back("phone_done");
            break;
        default:
            words.emplace_back("projects_choose");
            words.push_back(choose.dump());
        }
    }
    auto const lines = invoke(data, words);
    ASSERT_EQ(lines.size(), 10u);
    for (auto const& line : lines)
    {
        EXPECT_TRUE(line.starts_with("ok ")) << line;
    }
    auto const saved = json::parse(data.read("state.json"));
    auto steps = saved["steps_done"].get<std::vector<std::string>>();
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"phone", "projects", "screen-skipped"}));
    EXPECT_EQ(saved["projects_dir"], home.path("Code").string());
}

TEST(Invoke, SignInStoresTheTokenInTheKeyring)
{
    test::PlatformStandIn service(json{{"rules",
                                        {{{"path", "/api/auth/verify"},
                                          {"json",
                                           {{"device_id", "d1"},
                                            {"token", "t1"},
                                            {"user", {{"id", 1}, {"email", "Ann@X.org"}, {"handle", "ann"}}}}}}}}});
    test::Sandbox data;
    auto const lines =
        invoke(data,
               {"sign_in_verify", R"({"email":" ann@x.org ","code":" 123456 "})", "--", "signed_out"},
               {{"TILLGROVE_API", service.origin() + "/api"}},
               "secret-tool lookup service com.fennawick.tillgrove.desktop username platform-token; echo");
    EXPECT_EQ(lines, (std::vector<std::string>{"ok \"ann\"", "ok false", "t1"}));
    auto const saved = json::parse(data.read("state.json"));
    EXPECT_EQ(saved["email"], "Ann@X.org");
    EXPECT_EQ(saved["steps_done"], json::array({"sign-in"}));
}

// The agent's key goes to the system's credential store, trimmed, and a blank key removes it.
TEST(Invoke, AgentKeyInTheSystemStore)
{
    test::Sandbox data;
    std::string const lookup = "secret-tool lookup service com.fennawick.tillgrove.desktop username agent-api-key";
    EXPECT_EQ(invoke(data, {"agent_save_key", R"({"key":"  sk-1 "})", "--", "agent_status"}, {}, lookup + "; echo"),
              (std::vector<std::string>{"ok null", R"(ok {"installed":false,"path":null,"has_key":true})", "sk-1"}));
    EXPECT_EQ(invoke(data,
                     {"agent_save_key",
                      R"({"key":"  sk-1 "})",
                      "--",
                      "agent_save_key",
                      R"({"key":"   "})",
                      "--",
                      "agent_save_key",
                      R"({"key":"   "})"},
                     {},
                     lookup + " || true; echo"),
              (std::vector<std::string>{"ok null", "ok null", "ok null", ""}));
}

// The fixes as the page sends them: steps to open, refusals, and the connector's restart request
// left in the data folder when this computer has an address.
TEST(Invoke, ChecksFixThroughTheBridge)
{
    test::Sandbox data;
    auto const request = data.path("supervisor/requests/restart-com.fennawick.tillgrove.connector").string();
    EXPECT_EQ(invoke(data,
                     {"checks_fix",
                      R"({"id":"Engine"})",
                      "--",
                      "checks_fix",
                      R"({"id":"phones"})",
                      "--",
                      "checks_fix",
                      R"({"id":"account"})",
                      "--",
                      "checks_fix",
                      R"({"id":"address"})"},
                     {{"TILLGROVE_LABEL_PREFIX", std::nullopt}},
                     "test ! -e " + request + " && echo none"),
              (std::vector<std::string>{"error There's nothing to fix there.",
                                        R"(ok {"open_step":"phone"})",
                                        R"(ok {"open_step":"sign-in"})",
                                        R"(ok {"open_step":"address"})",
                                        "none"}));
    data.write("state.json", R"({"computer_id":"c-1"})");
    EXPECT_EQ(invoke(data,
                     {"checks_fix", R"({"id":"address"})"},
                     {{"TILLGROVE_LABEL_PREFIX", std::nullopt}},
                     "test -e " + request + " && echo requested"),
              (std::vector<std::string>{R"(ok {"open_step":null})", "requested"}));
}

} // namespace
} // namespace tillgrove::window
