// The install command and the start-up parts refresh against parts served on loopback.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "services/labels.h"
#include "support/fake_setup.h"
#include "support/parts_server.h"
#include "support/sandbox.h"
#include "window/parts_commands.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;

// Collects each emitted event with its name and ordered payload, so tests can check both the
// sequence of events and the key order inside each payload; the mutex guards the vector against
// emits from more than one thread.
class RecordingSink final : public core::EventSink
{
  public:
    void emit(std::string_view name, nlohmann::ordered_json const& payload) override
    {
        std::lock_guard lock(mutex_);
        // The name is copied into a std::string because the string_view it arrives as need not
        // outlive the call.
        events.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

  private:
    std::mutex mutex_;
};

// Records the restart requests in order; the first `failures` of them fail.
class RecordingServices final : public services::ServiceManager
{
  public:
    // Labels in the order restart was called, including the calls that failed.
    std::vector<std::string> restarts;
    // Counts down by one on each failing call; once it reaches zero, every later restart succeeds.
    int failures = 0;

    // The other service operations succeed or answer false without doing anything, so only
    // restarts leave a trace the tests can read.
    base::Result<void> install(services::ServiceSpec const&) override { return {}; }
    base::Result<void> enable_login_item(std::string const&, fs::path const&) override { return {}; }
    base::Result<void> restart(std::string const& label) override
    {
        restarts.push_back(label);
        // With failures = 1, the first restart is recorded and fails, and the second and third are
        // recorded and succeed.
        if (failures > 0)
        {
            --failures;
            return base::fail("No space left on device");
        }
        return {};
    }
    bool is_running(std::string const&) override { return false; }
    bool login_item_enabled(std::string const&) override { return false; }
    base::Result<void> remove(std::string const&) override { return {}; }
};

// One app over a sandboxed data folder, a loopback parts server and recording fakes; each command
// method spawns its coroutine on the shared io_context and runs it to completion before returning.
struct Harness
{
    net::io_context io;
    test::Sandbox sandbox;
    test::PartsServer served;
    // Shared with the app, so a test can set failures beforehand and read restarts afterwards on
    // the same object the app calls.
    std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
    RecordingSink sink;
    // Members are initialised in declaration order, so io, sandbox, served, services and sink all
    // exist before the app is built from them.
    App app{io.get_executor(),
            core::DataDir{sandbox.path("data")},
            std::make_shared<test::FakePlatform>(),
            services,
            std::make_shared<test::FakeSecretStore>(),
            sink};

    Harness()
    {
        // The app reads the manifest through this callback at each call, so a test that edits
        // served.parts changes what the next install or refresh sees.
        app.parts_manifest = [this]
        {
            return served.parts;
        };
    }

    base::Result<json> install()
    {
        // Stays empty until the coroutine finishes; io.run returns only when no work is left, so
        // the dereference below relies on the coroutine having run to its end.
        std::optional<base::Result<json>> answer;
        core::spawn_reported(
            io, [&]() -> net::awaitable<void> { answer = co_await parts_install(app); }, "parts_install");
        // A previous run leaves the io_context stopped, and without restart a second command in
        // the same test would not run.
        io.restart();
        io.run();
        return std::move(*answer);
    }

    json installed()
    {
        std::optional<base::Result<json>> answer;
        core::spawn_reported(
            io, [&]() -> net::awaitable<void> { answer = co_await parts_installed(app); }, "parts_installed");
        io.restart();
        io.run();
        // The list is expected to succeed; on failure the test is marked and an empty json is
        // returned, so the caller's comparison fails instead of dereferencing an error.
        EXPECT_TRUE(*answer);
        return *answer ? **answer : json();
    }

    void refresh()
    {
        // The refresh answers nothing; its effects are read afterwards from the server's fetch
        // count, the recorded restarts, the sink and the app.
        core::spawn_reported(io, refresh_parts_on_start(app), "refresh");
        io.restart();
        io.run();
    }

    // Turns each event into "part: message", checking along the way that every event is
    // install-progress and that its payload holds exactly the keys part and message, in that
    // order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (auto const& [name, payload] : sink.events)
        {
            EXPECT_EQ(name, "install-progress");
            std::vector<std::string> keys;
            for (auto const& item : payload.items())
            {
                keys.push_back(item.key());
            }
            EXPECT_EQ(keys, (std::vector<std::string>{"part", "message"})) << "the page gets the keys in this order";
            out.push_back(payload.at("part").get<std::string>() + ": " + payload.at("message").get<std::string>());
        }
        return out;
    }
};

TEST(PartsInstall, InstallsReportsAndRecordsTheStep)
{
    Harness h;
    auto answer = h.install();
    ASSERT_TRUE(answer) << answer.error().message;
    // A successful install answers JSON null.
    EXPECT_EQ(*answer, json(nullptr));
    // Each of node, connector and engine reports a start message and then a ready message, in that
    // order.
    EXPECT_EQ(h.messages(),
              (std::vector<std::string>{"node: Downloading Node",
                                        "node: Node ready",
                                        "connector: Downloading the connector",
                                        "connector: Connector ready",
                                        "engine: Installing the engine",
                                        "engine: Engine ready"}));
    EXPECT_EQ(core::load_state(h.app.data.root / "state.json").steps_done, std::vector<std::string>{"install"});

    // Everything current: nothing fetched, the step not doubled, state.json written again.
    fs::remove(h.app.data.root / "state.json");
    // Only the second run's messages are compared below.
    h.sink.events.clear();
    // The request count before the second install; an unchanged count afterwards proves nothing
    // was downloaded.
    auto const fetched = h.served.fetches();
    ASSERT_TRUE(h.install());
    // Parts that are already current report only their ready message.
    EXPECT_EQ(h.messages(),
              (std::vector<std::string>{"node: Node ready", "connector: Connector ready", "engine: Engine ready"}));
    EXPECT_EQ(h.served.fetches(), fetched);
    EXPECT_EQ(core::load_state(h.app.data.root / "state.json").steps_done, std::vector<std::string>{"install"});
}

TEST(PartsInstalled, NamesThePartsAtTheManifestsVersions)
{
    Harness h;
    // Before any install, nothing is listed.
    EXPECT_EQ(h.installed(), json::array());
    ASSERT_TRUE(h.install());
    EXPECT_EQ(h.installed(), json({"node", "connector", "engine", "viewer"}));

    // A package at another version than the manifest's is not installed; the rest still are.
    auto const package = "data/engine/node_modules/" + h.served.parts.engine.name + "/package.json";
    // The package file must exist first, or the write below would only create a new file and prove
    // nothing.
    ASSERT_TRUE(fs::exists(h.sandbox.path(package)));
    // The new version differs from the manifest's engine version, so only the engine drops out of
    // the list.
    h.sandbox.write(package, R"({"name": "x", "version": "0.0.1"})");
    EXPECT_EQ(h.installed(), json({"node", "connector", "viewer"}));
}

TEST(PartsInstall, AFailedInstallRecordsNothing)
{
    Harness h;
    h.served.parts.node.sha256 = std::string(64, '0');
    auto answer = h.install();
    ASSERT_FALSE(answer);
    // The failure stops at node: no later part starts, and neither the in-memory steps nor
    // state.json record the install.
    EXPECT_EQ(answer.error().message, "The Node download was damaged or changed. Try again.");
    EXPECT_EQ(h.messages(), std::vector<std::string>{"node: Downloading Node"});
    EXPECT_TRUE(h.app.state.steps_done.empty());
    EXPECT_FALSE(fs::exists(h.app.data.root / "state.json"));
}

// An install lock that can't be taken (here a folder at its name) says so, naming the file, and
// nothing is fetched or recorded.
TEST(PartsInstall, ALockThatCantBeTakenSaysSo)
{
    Harness h;
    auto const lock = h.app.data.root / "install.lock";
    fs::create_directories(lock / "x");
    auto answer = h.install();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Couldn't take the install lock " + lock.string() + ": Is a directory.");
    // The lock is taken before any progress message or download, since both stay empty.
    EXPECT_TRUE(h.messages().empty());
    EXPECT_TRUE(h.served.fetched_paths().empty());
    EXPECT_FALSE(fs::exists(h.app.data.root / "state.json"));
}

// Parts without a pinned digest install with their publishers' digests, read where the test build
// finds the publishers (the environment); a failed look-up answers the part's sentence and records
// nothing.
TEST(PartsInstall, UnpinnedPartsTakeThePublishersDigests)
{
    // Each row arranges what the server publishes, names the paths expected to be fetched and,
    // when the install should fail, the message it should answer; the PublishersEnv sets the
    // environment for that row's scope only.
    for (auto const& row : test::publisher_cases())
    {
        Harness h;
        h.served.publish(row.arrange);
        test::PublishersEnv publishers(h.served.publishers());
        auto answer = h.install();
        EXPECT_EQ(h.served.fetched_paths(), row.fetched) << row.name;
        auto const steps = core::load_state(h.app.data.root / "state.json").steps_done;
        if (!row.message)
        {
            ASSERT_TRUE(answer) << row.name << ": " << answer.error().message;
            EXPECT_EQ(*answer, json(nullptr)) << row.name;
            // Six messages means a start and a ready message for each of the three parts, as in
            // the first test.
            EXPECT_EQ(h.messages().size(), 6u) << row.name;
            EXPECT_EQ(steps, std::vector<std::string>{"install"}) << row.name;
            // The installed node is run to check that it is the one the server published.
            EXPECT_EQ(services::probe_version(services::node_path(h.app.data)), "v9.9.9") << row.name;
            continue;
        }
        ASSERT_FALSE(answer) << row.name;
        EXPECT_EQ(answer.error().message, *row.message) << row.name;
        ASSERT_FALSE(h.messages().empty()) << row.name;
        // The failure comes while downloading node or the connector, so the last message is one of
        // their start messages.
        EXPECT_TRUE(h.messages().back() == "node: Downloading Node" ||
                    h.messages().back() == "connector: Downloading the connector")
            << row.name << ": " << h.messages().back();
        EXPECT_TRUE(steps.empty()) << row.name;
    }
}

TEST(PartsInstall, ASaveFailureAnswersTheSystemsText)
{
    Harness h;
    // The save writes a temporary file beside state.json first; a folder in its place fails it.
    fs::create_directories(h.app.data.root / "state.json.tmp/x");
    auto answer = h.install();
    ASSERT_FALSE(answer);
    // Only that some text comes back is checked, since the wording comes from the system.
    EXPECT_FALSE(answer.error().message.empty());
    // The step is kept in memory even though saving it failed.
    EXPECT_TRUE(core::has_step(h.app.state, "install"));
}

TEST(PartsRefresh, InstallsWhatIsOutdatedOnlyAfterTheInstallStep)
{
    auto const labels = services::service_labels();
    // The order in which the restarts are expected when a refresh replaces a part.
    std::vector<std::string> const all_three{labels.engine, labels.gate, labels.connector};
    struct Row
    {
        char const* name;
        bool install_step;
        bool computer_id;
        std::function<void(Harness&)> arrange; // after a first full install
        // How many of the restart calls fail.
        int restart_failures;
        // reinstalls means a new fetch happened, restarts means all three services were restarted,
        // and parts_current is the app's flag after the refresh.
        bool reinstalls;
        bool restarts;
        bool parts_current;
    };
    // Replaces the installed connector with a script that prints an older version, so the version
    // check finds it outdated.
    auto outdated_connector = [](Harness& h)
    {
        h.served.files.write("old", "#!/bin/sh\necho cloudflared version 2025.1.1\n");
        fs::copy_file(h.served.files.path("old"),
                      h.app.data.root / "connector/cloudflared",
                      fs::copy_options::overwrite_existing);
    };
    // Without the install step nothing is fetched even with an outdated connector; without a
    // computer id nothing restarts; a failing restart still leaves all three requested and the
    // parts current; a download from a missing path leaves parts_current false and restarts
    // nothing.
    std::vector<Row> const rows{
        {"first start", false, true, outdated_connector, 0, false, false, true},
        {"all current", true, true, [](Harness&) {}, 0, false, false, true},
        {"one outdated, registered", true, true, outdated_connector, 0, true, true, true},
        {"one outdated, not registered", true, false, outdated_connector, 0, true, false, true},
        {"a request that can't be written", true, true, outdated_connector, 1, true, true, true},
        {"download fails",
         true,
         true,
         [&](Harness& h)
         {
             outdated_connector(h);
             h.served.parts.connector.url = h.served.server.origin() + "/gone";
         },
         0,
         true,
         false,
         false},
    };
    for (auto const& row : rows)
    {
        Harness h;
        ASSERT_TRUE(h.install()) << row.name;
        row.arrange(h);
        // The step and the computer id are set by hand after the first install, overriding
        // whatever that install stored.
        h.app.state.steps_done = row.install_step ? std::vector<std::string>{"install"} : std::vector<std::string>{};
        if (row.computer_id)
        {
            h.app.state.computer_id = "c-1";
        }
        h.services->failures = row.restart_failures;
        // Removing state.json lets the check below prove the refresh never saves.
        fs::remove(h.app.data.root / "state.json");
        auto const fetched = h.served.fetches();
        h.sink.events.clear();

        h.refresh();
        // Any new fetch means the refresh reinstalled something.
        EXPECT_EQ(h.served.fetches() > fetched, row.reinstalls) << row.name;
        EXPECT_EQ(h.services->restarts, row.restarts ? all_three : std::vector<std::string>{}) << row.name;
        EXPECT_EQ(h.app.parts_current.load(), row.parts_current) << row.name;
        // Silent, and the state is never written.
        EXPECT_TRUE(h.sink.events.empty()) << row.name;
        EXPECT_FALSE(fs::exists(h.app.data.root / "state.json")) << row.name;
        // Only after a successful reinstall is the connector expected at the manifest's version.
        if (row.reinstalls && row.parts_current)
        {
            EXPECT_EQ(services::installed_versions(h.app.data).at("connector"), "2026.10.5") << row.name;
        }
    }
}

// The refresh and the install command started together never work on the same folders at once:
// the second waits and then finds everything current.
TEST(PartsRefresh, RunsOneAfterTheOtherWithTheInstallCommand)
{
    Harness h;
    ASSERT_TRUE(h.install());
    h.served.files.write("old", "#!/bin/sh\necho cloudflared version 2025.1.1\n");
    fs::copy_file(
        h.served.files.path("old"), h.app.data.root / "connector/cloudflared", fs::copy_options::overwrite_existing);
    h.app.state.steps_done = {"install"};
    h.sink.events.clear();
    auto const fetched = h.served.fetches();

    std::optional<base::Result<json>> answer;
    // Both coroutines are spawned before the io_context runs, so they start in the same run, with
    // the refresh spawned first.
    core::spawn_reported(h.io, refresh_parts_on_start(h.app), "refresh");
    core::spawn_reported(
        h.io, [&]() -> net::awaitable<void> { answer = co_await parts_install(h.app); }, "parts_install");
    h.io.restart();
    h.io.run();
    // The install command succeeds even though it had to wait for the refresh.
    ASSERT_TRUE(answer && *answer);
    // Exactly one fetch: whichever runs first replaces the connector, and the other then finds it
    // current.
    EXPECT_EQ(h.served.fetches(), fetched + 1);
    EXPECT_EQ(services::installed_versions(h.app.data).at("connector"), "2026.10.5");
}

} // namespace
} // namespace tillgrove::window
