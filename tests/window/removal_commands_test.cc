// The start_over and uninstall window commands with the real service manager's files and the
// stand-in platform service.
#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/maker_api.h"
#include "services/service_manager.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/removal_commands.h"

namespace tillgrove::window
{
namespace
{

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Harness
{
    explicit Harness(std::string const& api_origin)
    {
        auto client = core::new_platform_client(api_origin + "/api");
        EXPECT_TRUE(client);
        app = std::make_unique<App>(io.get_executor(),
                                    core::DataDir{data()},
                                    *client,
                                    std::make_shared<services::SupervisorServiceManager>(data("supervisor"), data()),
                                    secrets,
                                    events);
        app->desktop = &desktop;
        app->refresh_tray = [this](TaskGateClient*) -> net::awaitable<void>
        {
            ++tray_refreshes;
            co_return;
        };
        app->state.email = "a@example.net";
        app->state.computer_id = "c1";
        app->state.device_id = "d1";
        app->state.steps_done = {"signin", "address"};
        EXPECT_TRUE(core::save_state(app->state, data("state.json")));
        for (auto const* name : {"platform-token", "agent-api-key", "tunnel-token", "engine-password", "control-key"})
        {
            secrets->entries[name] = std::string("value of ") + name;
        }
        for (auto const* file : {"gate.json", "phones.json", "engine/auth.db", "runtime/node/bin/node"})
        {
            sandbox.write("data/" + std::string(file), "x");
        }
    }

    fs::path data(std::string const& name = {}) const
    {
        return name.empty() ? sandbox.path("data") : sandbox.path("data") / name;
    }

    json run(net::awaitable<base::Result<json>> command, std::string* error = nullptr)
    {
        std::optional<base::Result<json>> answer;
        core::spawn_reported(
            io, [&]() -> net::awaitable<void> { answer = co_await std::move(command); }, "command");
        io.run();
        io.restart();
        EXPECT_TRUE(answer);
        if (!answer || !*answer)
        {
            if (error != nullptr && answer)
            {
                *error = answer->error().message;
            }
            return "failed";
        }
        return **answer;
    }

    test::Sandbox sandbox;
    test::ScopedEnv config{"XDG_CONFIG_HOME", sandbox.path("config").string()};
    test::ScopedEnv home{"HOME", sandbox.path("home").string()};
    net::io_context io;
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
    test::RecordingSink events;
    test::RecordingDesktop desktop;
    std::unique_ptr<App> app;
    int tray_refreshes = 0;
};

constexpr services::RemovalTiming Quick{300ms, 20ms};

TEST(RemovalCommands, StartOverForgetsTheSetUpAndKeepsTheParts)
{
    test::PlatformStandIn platform(json{{"rules", {{{"method", "DELETE"}, {"status", 204}}}}});
    Harness h(platform.origin());

    EXPECT_EQ(h.run(start_over(*h.app, Quick)), json(nullptr));

    ASSERT_EQ(platform.requests().size(), 1u) << "the device stays signed in";
    EXPECT_EQ(platform.requests()[0]["method"], "DELETE");
    EXPECT_EQ(platform.requests()[0]["path"], "/api/computers/c1");
    for (auto const* gone : {"gate.json", "phones.json", "engine/auth.db"})
    {
        EXPECT_FALSE(fs::exists(h.data(gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(h.data("runtime/node/bin/node")));
    EXPECT_EQ(h.secrets->entries,
              (std::map<std::string, std::string, std::less<>>{{"agent-api-key", "value of agent-api-key"}}));
    EXPECT_EQ(h.app->state, core::State{});
    EXPECT_EQ(core::load_state(h.data("state.json")), core::State{});
    EXPECT_EQ(h.tray_refreshes, 1);
    EXPECT_TRUE(h.desktop.calls().empty());
}

TEST(RemovalCommands, StartOverWhoseSaveFailsAnswersTheSystemsText)
{
    test::PlatformStandIn platform(json{{"rules", {{{"method", "DELETE"}, {"status", 204}}}}});
    Harness h(platform.origin());
    // The state's temporary file can't be written where a folder stands.
    fs::create_directories(h.data("state.json.tmp"));

    std::string error;
    EXPECT_EQ(h.run(start_over(*h.app, Quick), &error), "failed");
    EXPECT_EQ(error, "Is a directory");
    EXPECT_EQ(h.app->state, core::State{}) << "the record in memory is empty all the same";
    EXPECT_EQ(core::load_state(h.data("state.json")).computer_id, "c1");
    EXPECT_EQ(h.tray_refreshes, 0);
    EXPECT_FALSE(h.secrets->entries.contains("platform-token"));
}

TEST(RemovalCommands, UninstallWithoutTheInternetStillRemovesEverythingHere)
{
    // Nothing listens on a port taken from the free range a moment ago.
    Harness h("http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
    auto const before = h.app->state;

    auto const answer = h.run(uninstall(*h.app, Quick));

    std::string const offline = "Can't reach Tillgrove. Check your internet connection.";
    EXPECT_EQ(answer,
              json({"Removed the connector",
                    "Removed the helper",
                    "Removed the engine",
                    "Removed the login item",
                    "Couldn't remove this computer's address: " + offline,
                    "Couldn't sign this computer out: " + offline,
                    "Deleting Tillgrove's folder in the background"}));
    EXPECT_FALSE(fs::exists(h.data()));
    EXPECT_TRUE(h.secrets->entries.empty());
    EXPECT_EQ(h.app->state, before) << "uninstall leaves the record in memory as it was";
    EXPECT_EQ(h.tray_refreshes, 0);
    std::vector<std::pair<std::string, json>> lines;
    for (auto const& line : answer)
    {
        lines.emplace_back(UninstallProgressEvent, line);
    }
    EXPECT_EQ(h.events.events(), lines) << "each line reaches the page as its own event";
    // This test program is no installed one: it stays, and the dialog says so. Once the dialog is
    // closed the window application ends.
    EXPECT_EQ(
        h.desktop.calls(),
        (std::vector<std::string>{std::string("show_message Tillgrove removed: ") + RemovedAppKeptText, "exit 0"}));
}

TEST(RemovalCommands, UninstallOfAnInstalledProgramRemovesItTooAndSaysSo)
{
    test::PlatformStandIn platform(json{{"rules", {{{"method", "DELETE"}, {"status", 204}}}}});
    Harness h(platform.origin());
    // The per-user install's layout: the program, its module and its command's link.
    auto const program = h.sandbox.path("prefix/lib/tillgrove/tillgrove");
    h.sandbox.write("prefix/lib/tillgrove/tillgrove", "program");
    h.sandbox.write("prefix/lib/tillgrove/tillgrove-shell.so", "module");
    fs::create_directories(h.sandbox.path("prefix/bin"));
    fs::create_symlink("../lib/tillgrove/tillgrove", h.sandbox.path("prefix/bin/tillgrove"));
    h.app->program_path = [program]() -> base::Result<fs::path>
    {
        return program;
    };

    auto const answer = h.run(uninstall(*h.app, Quick));

    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), services::AppRemoved);
    EXPECT_EQ(h.events.events().back(), (std::pair<std::string, json>{UninstallProgressEvent, services::AppRemoved}));
    EXPECT_FALSE(fs::exists(h.sandbox.path("prefix/lib/tillgrove")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.sandbox.path("prefix/bin/tillgrove"))));
    EXPECT_EQ(h.desktop.calls(),
              (std::vector<std::string>{std::string("show_message Tillgrove removed: ") + RemovedText, "exit 0"}));
}

} // namespace
} // namespace tillgrove::window
