// Removal and uninstall against the real service manager's files and the stand-in platform service.
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/maker_api.h"
#include "core/state.h"
#include "platform/login_items.h"
#include "services/installer.h"
#include "services/labels.h"
#include "services/removal.h"
#include "services/service_manager.h"
#include "services/supervisor_files.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr RemovalTiming Quick{300ms, 20ms};

std::vector<std::string> const AllCredentials{
    "platform-token", "agent-api-key", "tunnel-token", "engine-password", "control-key"};

std::uint64_t now_seconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs `body` in a child process with a mount namespace of its own, whose mounts nobody else sees and
// which go with it. The child waits for every process the body started, also those started to outlive
// it (it is their subreaper). Gives what the body found wrong ("" for nothing), or why it couldn't run.
std::string in_own_mounts(std::function<std::string()> const& body)
{
    int report[2];
    if (::pipe(report) != 0)
    {
        return std::strerror(errno);
    }
    pid_t const child = ::fork();
    if (child == 0)
    {
        ::close(report[0]);
        std::string found;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            found = std::string("no mount namespace: ") + std::strerror(errno);
        }
        else
        {
            (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
            found = body();
            while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR)
            {
            }
        }
        (void)!::write(report[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string found;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;)
    {
        if (n > 0)
        {
            found.append(buffer, static_cast<std::size_t>(n));
        }
        else if (errno != EINTR)
        {
            break;
        }
    }
    ::close(report[0]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return found;
}

std::string bind_mount(fs::path const& from, fs::path const& to)
{
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0
               ? ""
               : "mount " + to.string() + ": " + std::strerror(errno) + "\n";
}

class RemovalTest : public ::testing::Test
{
  protected:
    fs::path data(std::string const& name = {}) const
    {
        auto root = sandbox_.path(core::AppFolderName);
        return name.empty() ? root : root / name;
    }

    // A data folder as the address set-up leaves it, with everything the removal should touch.
    void set_up_computer()
    {
        Plan plan;
        for (auto const& [label, service] : {std::pair{labels_.engine, "engine"},
                                             std::pair{labels_.connector, "connector"},
                                             std::pair{labels_.gate, "gate"}})
        {
            plan.services[label] = ServiceSpec{label, service, {"/usr/bin/tillgrove"}, data("logs/x.log")};
        }
        ASSERT_TRUE(write_plan(plan, data("supervisor")));
        ASSERT_TRUE(platform::set_login_item(ServicesLoginItem, {"/usr/bin/tillgrove", "run", "supervisor"}));
        ASSERT_TRUE(platform::set_login_item(AppLoginItem, {"/usr/bin/tillgrove", "--background"}));
        ASSERT_TRUE(fs::exists(icon()));
        sandbox_.write(std::string(core::AppFolderName) + "/state.json", R"({"computer_id": "c-1"})");
        for (auto const* file : {"engine/auth.db",
                                 "engine/auth.db-journal",
                                 "phones.json",
                                 "gate.json",
                                 "logs/gate.log",
                                 "runtime/node/bin/node"})
        {
            sandbox_.write(std::string(core::AppFolderName) + "/" + file, "x");
        }
        for (auto const& name : AllCredentials)
        {
            secrets_.entries[name] = "secret-" + name;
        }
    }

    // One of the icon images the login items' entries name.
    fs::path icon() const { return sandbox_.path("data-home/icons/hicolor/48x48/apps/tillgrove.png"); }

    RemovalContext context(core::PlatformApi& platform, core::State state)
    {
        return RemovalContext{platform, services_, secrets_, core::DataDir{data()}, std::move(state)};
    }

    std::shared_ptr<core::PlatformClient> client(std::string const& origin)
    {
        auto made = core::new_platform_client(origin + "/api");
        EXPECT_TRUE(made);
        return *made;
    }

    test::Sandbox sandbox_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", sandbox_.path("config").string()};
    test::ScopedEnv home_{"HOME", sandbox_.path("home").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", sandbox_.path("data-home").string()};
    test::ScopedEnv prefix_{"TILLGROVE_LABEL_PREFIX", std::nullopt};
    test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", sandbox_.path("run").string()};
    ServiceLabels const labels_ = service_labels();
    SupervisorServiceManager services_{data("supervisor"), data()};
    test::FakeSecretStore secrets_;
    test::PlatformStandIn platform_;
};

std::vector<std::string> const ServiceLines{
    "Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item"};

Report with_service_lines(std::vector<std::string> const& more)
{
    Report lines = ServiceLines;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST_F(RemovalTest, UninstallReportsEveryStepInOrder)
{
    struct Row
    {
        char const* name;
        bool set_up;
        bool token;
        core::State state;
        json rules;
        bool unreachable;
        Report lines;
        std::vector<std::string> requests; // "METHOD path"
    };
    auto const rule = [](char const* path, int status)
    {
        return json{{"method", "DELETE"}, {"path", path}, {"status", status}};
    };
    core::State ids;
    ids.computer_id = "c-1";
    ids.device_id = "d-1";
    std::vector<Row> const rows{
        {"a set-up computer",
         true,
         true,
         ids,
         {rule("/api/computers/c-1", 204), rule("/api/devices/d-1", 204)},
         false,
         with_service_lines({"Removed this computer's address", "Signed this computer out", FolderDeleted}),
         {"DELETE /api/computers/c-1", "DELETE /api/devices/d-1"}},
        {"never set up, no data folder at all",
         false,
         false,
         {},
         json::array(),
         false,
         with_service_lines({FolderDeleted}),
         {}},
        {"a token but neither a computer nor a device",
         true,
         true,
         {},
         json::array(),
         false,
         with_service_lines({FolderDeleted}),
         {}},
        {"the platform refuses the token for the address",
         true,
         true,
         ids,
         {rule("/api/computers/c-1", 401), rule("/api/devices/d-1", 204)},
         false,
         with_service_lines({"Couldn't remove this computer's address: You're signed out. Sign in again.",
                             "Signed this computer out",
                             FolderDeleted}),
         {"DELETE /api/computers/c-1", "DELETE /api/devices/d-1"}},
        {"the platform can't be reached",
         true,
         true,
         ids,
         json::array(),
         true,
         with_service_lines(
             {"Couldn't remove this computer's address: Can't reach Tillgrove. Check your internet connection.",
              "Couldn't sign this computer out: Can't reach Tillgrove. Check your internet connection.",
              FolderDeleted}),
         {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove_all(data());
        secrets_.entries.clear();
        if (row.set_up)
        {
            set_up_computer();
        }
        if (row.token)
        {
            secrets_.entries["platform-token"] = "ptok";
        }
        platform_.set_script({{"rules", row.rules}});
        auto const before = platform_.requests().size();
        // Nothing listens on a port taken from the free range a moment ago.
        auto api = client(row.unreachable ? "http://127.0.0.1:" + std::to_string(test::free_loopback_port())
                                          : platform_.origin());
        auto ctx = context(*api, row.state);

        Report told;
        EXPECT_EQ(test::run_async(run_uninstall(ctx, Quick, [&](std::string const& line) { told.push_back(line); })),
                  row.lines);
        EXPECT_EQ(told, row.lines);

        auto const requests = platform_.requests();
        std::vector<std::string> seen;
        for (auto i = before; i < requests.size(); ++i)
        {
            seen.push_back(requests[i]["method"].get<std::string>() + " " + requests[i]["path"].get<std::string>());
            EXPECT_NE(requests[i]["head"].get<std::string>().find("authorization: Bearer ptok"), std::string::npos);
        }
        EXPECT_EQ(seen, row.requests);
        EXPECT_TRUE(secrets_.entries.empty());
        EXPECT_FALSE(fs::exists(data()));
        EXPECT_FALSE(platform::login_item_exists(ServicesLoginItem));
        EXPECT_FALSE(platform::login_item_exists(AppLoginItem));
        EXPECT_FALSE(fs::exists(icon()));
    }
}

TEST_F(RemovalTest, EachLineIsToldOnceItsStepHasEnded)
{
    set_up_computer();
    platform_.set_script({{"rules",
                           {{{"method", "DELETE"}, {"path", "/api/computers/c-1"}, {"status", 204}},
                            {{"method", "DELETE"}, {"path", "/api/devices/d-1"}, {"status", 204}}}}});
    core::State ids;
    ids.computer_id = "c-1";
    ids.device_id = "d-1";
    auto api = client(platform_.origin());
    auto ctx = context(*api, ids);
    auto const before = platform_.requests().size();
    // Each line with the platform requests made by then and whether the data folder still stood.
    std::vector<std::tuple<std::string, std::size_t, bool>> told;

    (void)test::run_async(
        run_uninstall(ctx,
                      Quick,
                      [&](std::string const& line)
                      { told.emplace_back(line, platform_.requests().size() - before, fs::exists(data())); }));

    std::vector<std::tuple<std::string, std::size_t, bool>> const expected{
        {"Removed the connector", 0, true},
        {"Removed the helper", 0, true},
        {"Removed the engine", 0, true},
        {"Removed the login item", 0, true},
        {"Removed this computer's address", 1, true},
        {"Signed this computer out", 2, true},
        {FolderDeleted, 2, false},
    };
    EXPECT_EQ(told, expected);
}

TEST_F(RemovalTest, RemoveInstallationKeepsThePartsTheStateAndTheSignIn)
{
    set_up_computer();
    platform_.set_script({{"rules", {{{"method", "DELETE"}, {"status", 204}}}}});
    auto api = client(platform_.origin());
    core::State state;
    state.computer_id = "c-1";
    state.device_id = "d-1";
    auto ctx = context(*api, state);

    EXPECT_EQ(test::run_async(remove_installation(ctx, Quick)),
              with_service_lines({"Removed this computer's address"}));

    EXPECT_TRUE(read_plan(data("supervisor")).services.empty());
    EXPECT_TRUE(fs::exists(data("supervisor/requests/stop")));
    EXPECT_FALSE(platform::login_item_exists(ServicesLoginItem));
    EXPECT_FALSE(platform::login_item_exists(AppLoginItem));
    EXPECT_FALSE(fs::exists(icon()));
    for (auto const* gone : {"engine/auth.db", "engine/auth.db-journal", "phones.json", "gate.json"})
    {
        EXPECT_FALSE(fs::exists(data(gone))) << gone;
    }
    for (auto const* kept : {"state.json", "logs/gate.log", "runtime/node/bin/node"})
    {
        EXPECT_TRUE(fs::exists(data(kept))) << kept;
    }
    EXPECT_EQ(secrets_.entries,
              (std::map<std::string, std::string, std::less<>>{{"platform-token", "secret-platform-token"},
                                                               {"agent-api-key", "secret-agent-api-key"}}));
    ASSERT_EQ(platform_.requests().size(), 1u) << "no sign-out before an uninstall";
    EXPECT_EQ(platform_.requests()[0]["path"], "/api/computers/c-1");
}

TEST_F(RemovalTest, AFailedServiceRemovalIsReportedAndTheRestStillRuns)
{
    set_up_computer();
    // The plan's temporary file can't be written where a folder stands.
    fs::create_directories(data("supervisor/services.json.tmp"));
    auto api = client(platform_.origin());
    auto ctx = context(*api, {});

    auto const lines = test::run_async(remove_installation(ctx, Quick));

    ASSERT_EQ(lines.size(), 4u);
    for (auto const& [line, name] : {std::pair{lines[0], "connector"}, {lines[1], "helper"}, {lines[2], "engine"}})
    {
        EXPECT_EQ(line, "Couldn't remove the " + std::string(name) + ": Is a directory");
    }
    EXPECT_EQ(lines[3], "Removed the login item");
    EXPECT_FALSE(fs::exists(data("gate.json")));
    EXPECT_FALSE(secrets_.entries.contains("control-key"));
}

// The services' login item that stays would start the supervisor again at the next login.
TEST_F(RemovalTest, AServicesLoginItemThatCantBeRemovedIsReported)
{
    set_up_computer();
    auto const item = sandbox_.path("config/autostart/tillgrove-services.desktop");
    fs::remove(item);
    sandbox_.write("config/autostart/tillgrove-services.desktop/kept", "x");
    auto api = client(platform_.origin());
    auto ctx = context(*api, {});

    auto const lines = test::run_async(remove_installation(ctx, Quick));

    EXPECT_EQ(lines,
              (Report{"Removed the connector",
                      "Removed the helper",
                      "Couldn't remove the engine: Is a directory",
                      "Removed the login item"}));
    EXPECT_TRUE(fs::exists(data("supervisor/requests/stop")));
    EXPECT_TRUE(read_plan(data("supervisor")).services.empty());
}

TEST_F(RemovalTest, WaitsForTheServicesToStopButNotForever)
{
    struct Row
    {
        char const* name;
        std::chrono::milliseconds stops_after; // zero: never stops
        RemovalTiming timing;
        std::chrono::milliseconds at_least;
    };
    std::array<Row, 3> const rows{{
        {"no supervisor: no wait", 0ms, {10s, 20ms}, 0ms},
        {"stops after a moment", 600ms, {10s, 20ms}, 600ms},
        {"never stops: goes on at the limit", 0ms, {700ms, 20ms}, 700ms},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove_all(data());
        set_up_computer();
        bool const supervised = row.stops_after > 0ms || row.timing.stop_limit < 10s;
        if (supervised)
        {
            ASSERT_TRUE(
                write_supervisor_status(data("supervisor"), Status{now_seconds(), {{labels_.engine, true}}, {}}));
        }
        std::thread stopper;
        if (row.stops_after > 0ms)
        {
            stopper = std::thread(
                [&]
                {
                    std::this_thread::sleep_for(row.stops_after);
                    (void)write_supervisor_status(data("supervisor"),
                                                  Status{now_seconds(), {{labels_.engine, false}}, {}});
                });
        }
        auto api = client(platform_.origin());
        auto ctx = context(*api, {});
        auto const started = std::chrono::steady_clock::now();
        (void)test::run_async(remove_installation(ctx, row.timing));
        auto const took = std::chrono::steady_clock::now() - started;
        if (stopper.joinable())
        {
            stopper.join();
        }
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, 9s) << "waited for a supervisor that was already down";
        EXPECT_FALSE(fs::exists(data("gate.json")));
    }
}

TEST_F(RemovalTest, TheDataFolderIsRefusedWhenItIsNotTillgrovesOwn)
{
    auto const home = sandbox_.path("home");
    sandbox_.write("home/notes.txt", "mine");
    sandbox_.write("home/projects/data/state.json", "{}");
    sandbox_.write("elsewhere/keep.txt", "mine");
    fs::create_directory_symlink(sandbox_.path("elsewhere"), sandbox_.path("home/link"));
    fs::create_directory_symlink(sandbox_.path("named") / core::AppFolderName, sandbox_.path("home/own-link"));
    sandbox_.write("custom/state.json", "{}");
    sandbox_.write("custom/logs/gate.log", "x");
    sandbox_.write("custom-with-more/state.json", "{}");
    sandbox_.write("custom-with-more/thesis.pdf", "mine");
    sandbox_.write(std::string("named/") + core::AppFolderName + "/anything.bin", "x");
    sandbox_.write("a-file", "x");
    sandbox_.write("logs-only/logs/gate.log", "mine");
    sandbox_.write("parts-only/engine/auth.db", "mine");
    sandbox_.write("parts-only/git/cmd/git", "mine");
    sandbox_.write("supervisor-only/logs/gate.log", "x");
    sandbox_.write("supervisor-only/supervisor/services.lock", "");
    fs::create_directories(sandbox_.path("empty"));

    struct Row
    {
        char const* name;
        fs::path root;
        std::optional<std::string> line; // none: no line at all
        bool deleted;
    };
    std::vector<Row> const rows{
        {"the home folder", home, FolderNotDeletedPrefix + home.string() + " is your home folder", false},
        {"a folder that holds the home folder",
         sandbox_.root(),
         FolderNotDeletedPrefix + sandbox_.root().string() + " holds your home folder",
         false},
        {"a link to a folder",
         home / "link",
         FolderNotDeletedPrefix + (home / "link").string() + " is a link, not a folder",
         false},
        // The system would follow the link to the folder it points to.
        {"a link to Tillgrove's own folder, \"/.\" after it",
         home / "own-link" / ".",
         FolderNotDeletedPrefix + (home / "own-link" / ".").string() + " is a link, not a folder",
         false},
        {"a link to Tillgrove's own folder, \"/./\" after it",
         home / "own-link" / "." / "",
         FolderNotDeletedPrefix + (home / "own-link" / "." / "").string() + " is a link, not a folder",
         false},
        {"a file",
         sandbox_.path("a-file"),
         FolderNotDeletedPrefix + sandbox_.path("a-file").string() + " is not a folder",
         false},
        {"another name holding someone else's file",
         sandbox_.path("custom-with-more"),
         FolderNotDeletedPrefix + sandbox_.path("custom-with-more").string() +
             " holds thesis.pdf, which isn't Tillgrove's",
         false},
        {"another name holding only Tillgrove's entries", sandbox_.path("custom"), FolderDeleted, true},
        {"another name holding only logs",
         sandbox_.path("logs-only"),
         FolderNotDeletedPrefix + sandbox_.path("logs-only").string() +
             " holds neither Tillgrove's state.json nor its supervisor files",
         false},
        {"another name holding only engine and git",
         sandbox_.path("parts-only"),
         FolderNotDeletedPrefix + sandbox_.path("parts-only").string() +
             " holds neither Tillgrove's state.json nor its supervisor files",
         false},
        {"another name holding the supervisor's lock", sandbox_.path("supervisor-only"), FolderDeleted, true},
        {"another name, empty", sandbox_.path("empty"), FolderDeleted, true},
        {"Tillgrove's own name holds anything", sandbox_.path("named") / core::AppFolderName, FolderDeleted, true},
        {"a folder that is not there", sandbox_.path("missing"), std::nullopt, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(delete_data_folder(row.root, home), row.line);
        EXPECT_EQ(fs::exists(fs::symlink_status(row.root)), !row.deleted);
        EXPECT_TRUE(fs::exists(sandbox_.path("home/notes.txt")));
        EXPECT_TRUE(fs::exists(sandbox_.path("elsewhere/keep.txt")));
    }

    // Refusals that must never get as far as a deletion, so they are only asked.
    struct Refusal
    {
        char const* name;
        fs::path root;
        std::string reason;
    };
    std::array<Refusal, 4> const refusals{{
        {"empty text: the current folder",
         "",
         "the data folder is the current folder, not a folder of Tillgrove's own"},
        {"the current folder", ".", "the data folder is the current folder, not a folder of Tillgrove's own"},
        {"the current folder, spelt longer",
         "x/..",
         "the data folder is the current folder, not a folder of Tillgrove's own"},
        {"the top of the file system", "/", "/ is the top of the file system"},
    }};
    for (auto const& row : refusals)
    {
        EXPECT_EQ(data_folder_refusal(row.root, home), row.reason) << row.name;
    }
    EXPECT_EQ(data_folder_refusal("/", std::nullopt), "/ is the top of the file system");
}

// The folder is judged before anything in it is deleted: a refused one keeps the gate's and the
// engine's files too, and loses only the supervisor folder the removal itself made.
TEST_F(RemovalTest, ARefusedFolderKeepsEveryFile)
{
    auto const folder = sandbox_.path("parts-only");
    std::vector<std::string> const files{"engine/auth.db", "gate.json", "git/cmd/git", "phones.json"};
    for (auto const& file : files)
    {
        sandbox_.write("parts-only/" + file, "mine");
    }
    auto api = client(platform_.origin());
    SupervisorServiceManager services(folder / "supervisor", folder);
    RemovalContext ctx{*api, services, secrets_, core::DataDir{folder}, {}};

    EXPECT_EQ(test::run_async(run_uninstall(ctx, Quick)),
              with_service_lines({FolderNotDeletedPrefix + folder.string() +
                                  " holds neither Tillgrove's state.json nor its supervisor files"}));

    for (auto const& file : files)
    {
        EXPECT_EQ(sandbox_.read("parts-only/" + file), "mine") << file;
    }
    EXPECT_EQ(test::shell("ls -A '" + folder.string() + "'"), "engine\ngate.json\ngit\nphones.json\n");
}

// Every file and folder of `folder` with its kind, mode, size, contents' digest and last change: what a
// removal that wrote anything there, even to delete it again, would change.
std::string everything_in(fs::path const& folder)
{
    return test::shell("cd '" + folder.string() +
                       "' && find . -printf '%p %y %m %s %T@\\n' | sort && find . -type f -exec sha256sum {} + | sort");
}

// A folder the uninstall refuses is not written in at all, so a second uninstall refuses it again: its
// supervisor folder, empty as the user left it, gets no plan, lock or request.
TEST_F(RemovalTest, ARefusedFolderIsLeftByteForByteByTwoUninstalls)
{
    auto const folder = sandbox_.path("projects");
    sandbox_.write("projects/logs/diary.txt", "mine");
    sandbox_.write("projects/engine/auth.db", "mine");
    fs::create_directories(folder / "supervisor");
    // The user's own login item for the services, which no plan of this folder explains.
    ASSERT_TRUE(platform::set_login_item(ServicesLoginItem, {"/usr/bin/tillgrove", "run", "supervisor"}));
    auto const before = everything_in(folder);
    ASSERT_NE(before.find("./supervisor d"), std::string::npos) << before;
    auto api = client(platform_.origin());
    SupervisorServiceManager services(folder / "supervisor", folder);
    RemovalContext ctx{*api, services, secrets_, core::DataDir{folder}, {}};

    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE("uninstall " + std::to_string(round));
        EXPECT_EQ(test::run_async(run_uninstall(ctx, Quick)),
                  with_service_lines({FolderNotDeletedPrefix + folder.string() +
                                      " holds neither Tillgrove's state.json nor its supervisor files"}));
        EXPECT_EQ(everything_in(folder), before);
    }
    // Nothing planned in the folder: its services' login item went as the last service's would.
    EXPECT_FALSE(platform::login_item_exists(ServicesLoginItem));
}

// A refused folder whose plan still lists services: they stay planned, each line says why, and the
// services' login item stays with them.
TEST_F(RemovalTest, ServicesPlannedInARefusedFolderStayAndAreSaidTo)
{
    auto const folder = sandbox_.path("projects");
    sandbox_.write("projects/thesis.pdf", "mine");
    Plan plan;
    plan.services[labels_.gate] = ServiceSpec{labels_.gate, "gate", {"/usr/bin/tillgrove"}, folder / "gate.log"};
    ASSERT_TRUE(write_plan(plan, folder / "supervisor"));
    ASSERT_TRUE(platform::set_login_item(ServicesLoginItem, {"/usr/bin/tillgrove", "run", "supervisor"}));
    auto const before = everything_in(folder);
    auto api = client(platform_.origin());
    SupervisorServiceManager services(folder / "supervisor", folder);
    RemovalContext ctx{*api, services, secrets_, core::DataDir{folder}, {}};

    auto const why = folder.string() + " holds thesis.pdf, which isn't Tillgrove's";
    EXPECT_EQ(test::run_async(run_uninstall(ctx, Quick)),
              (Report{"Removed the connector",
                      "Couldn't remove the helper: " + why,
                      "Removed the engine",
                      "Removed the login item",
                      FolderNotDeletedPrefix + why}));
    EXPECT_EQ(everything_in(folder), before);
    EXPECT_TRUE(platform::login_item_exists(ServicesLoginItem));
}

// A credential store that can't be read (over a session bus that doesn't answer, each call would wait
// out its timeout) is asked nothing more, and one line says the credentials stay; the rest goes.
TEST_F(RemovalTest, AStoreThatCantBeReadIsAskedOnceAndSaidSo)
{
    set_up_computer();
    secrets_.unavailable = true;
    auto api = client(platform_.origin());
    core::State ids;
    ids.computer_id = "c-1";
    ids.device_id = "d-1";
    auto ctx = context(*api, ids);

    // A token that can't be read is not one that isn't there: each step that needed it says so.
    EXPECT_EQ(test::run_async(run_uninstall(ctx, Quick)),
              with_service_lines({AddressNotRemovedPrefix + std::string(platform::StoreUnavailable),
                                  CredentialsNotDeletedPrefix + std::string(platform::StoreUnavailable),
                                  SignOutFailedPrefix + std::string(platform::StoreUnavailable),
                                  FolderDeleted}));

    EXPECT_EQ(secrets_.readers().size(), 1u) << "the store was asked again";
    EXPECT_EQ(secrets_.entries.size(), AllCredentials.size()) << "deletions were asked of it";
    EXPECT_TRUE(platform_.requests().empty());
    EXPECT_FALSE(fs::exists(data()));
}

// The data folder is moved aside before it is deleted, so it is gone from its place at once however
// long the deletion takes; the folders earlier deletions left beside it (cut short by a power-off, or
// failed) go with it, and nothing else named like them does.
TEST_F(RemovalTest, TheFolderIsMovedAsideAndWhatEarlierDeletionsLeftGoesWithIt)
{
    auto const name = std::string(core::AppFolderName);
    sandbox_.write("elsewhere/keep.txt", "mine");
    struct Row
    {
        char const* name;
        FolderDeletion how;
        fs::path root;
    };
    std::array<Row, 3> const rows{{
        {"waited for", FolderDeletion::Wait, data()},
        {"waited for, the folder's path ending in a separator", FolderDeletion::Wait, data() / ""},
        {"in a process of its own", FolderDeletion::InBackground, data()},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        set_up_computer();
        // npm leaves links in the engine's packages: the link goes, never what it points to.
        fs::create_directories(data("engine/node_modules"));
        fs::create_directory_symlink(sandbox_.path("elsewhere"), data("engine/node_modules/linked"));
        sandbox_.write(name + ".deleting-00112233445566ff/engine/auth.db", "db");
        sandbox_.write(name + ".deleting-0123456789abcdef/logs/gate.log", "x");
        // Named near a deletion's folder, or not a folder: someone else's.
        std::vector<std::string> const kept{name + ".deleting-0011",
                                            name + ".deleting-00112233445566FF",
                                            name + ".deleting-22112233445566ff0",
                                            name + ".deleting-bbbbbbbbbbbbbbbb",
                                            name + ".deleting-aaaaaaaaaaaaaaaa",
                                            "other.deleting-0011223344556677"};
        for (auto const& other : {kept[0], kept[1], kept[2], kept[5]})
        {
            sandbox_.write(other + "/mine.txt", "mine");
        }
        sandbox_.write(kept[3], "a file");
        fs::create_directory_symlink(sandbox_.path("elsewhere"), sandbox_.path(kept[4]));
        ASSERT_EQ(deletion_folders(row.root).size(), 2u);

        // A deletion left to a process of its own has only begun when its line is given.
        EXPECT_EQ(delete_data_folder(row.root, sandbox_.path("home"), row.how),
                  row.how == FolderDeletion::Wait ? FolderDeleted : FolderBeingDeleted);

        EXPECT_FALSE(fs::exists(data()));
        EXPECT_TRUE(test::wait_until([&] { return deletion_folders(row.root).empty(); }, 30s))
            << deletion_folders(row.root).size() << " folders left beside the data folder";
        for (auto const& other : kept)
        {
            EXPECT_TRUE(fs::exists(fs::symlink_status(sandbox_.path(other)))) << other;
        }
        EXPECT_EQ(sandbox_.read("elsewhere/keep.txt"), "mine");
        for (auto const& other : kept)
        {
            fs::remove_all(sandbox_.path(other));
        }
    }
}

// The tray's images in the runtime folder, out of the data folder's reach, go with the rest: their
// folder too unless something else is in it, which stays.
TEST_F(RemovalTest, TheTraysImagesInTheRuntimeFolderGoToo)
{
    for (bool const other : {false, true})
    {
        SCOPED_TRACE(other ? "beside another file" : "alone");
        set_up_computer();
        for (char const* image : {"tray-0.png", "tray-1.png", "tray-2.png", "tray-3.png"})
        {
            sandbox_.write(std::string("run/tillgrove/") + image, "png");
        }
        if (other)
        {
            sandbox_.write("run/tillgrove/notes.txt", "mine");
        }
        auto api = client(platform_.origin());
        auto ctx = context(*api, {});

        (void)test::run_async(run_uninstall(ctx, Quick));

        EXPECT_EQ(test::shell("ls -A '" + sandbox_.path("run").string() + "'"), other ? "tillgrove\n" : "");
        if (other)
        {
            EXPECT_EQ(test::shell("ls -A '" + sandbox_.path("run/tillgrove").string() + "'"), "notes.txt\n");
            fs::remove_all(sandbox_.path("run/tillgrove"));
        }
    }
}

// A deletion that fails is said to have failed, and what is left of the folder is back in its place,
// not hidden beside it. A file the system refuses to delete (immutable) makes it fail, even for root.
TEST_F(RemovalTest, AFailedDeletionPutsWhatIsLeftBackInItsPlace)
{
    sandbox_.write(std::string(core::AppFolderName) + "/engine/node_modules/a/index.js", "x");
    sandbox_.write(std::string(core::AppFolderName) + "/engine/node_modules/b/index.js", "x");
    auto const held = data("engine/node_modules/b/index.js");
    if (!test::shell("chattr +i '" + held.string() + "' 2>&1 && echo set").ends_with("set\n"))
    {
        GTEST_SKIP() << "this file system keeps no immutable files";
    }
    // Wherever the file ends up, the sandbox can be deleted after the test.
    struct Unhold
    {
        fs::path folder;
        ~Unhold() { (void)test::shell("chattr -R -i '" + folder.string() + "' 2>/dev/null"); }
    } const unhold{sandbox_.root()};

    EXPECT_EQ(delete_data_folder(data(), sandbox_.path("home")),
              FolderNotDeletedPrefix + std::string("Operation not permitted"));

    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(deletion_folders(data()), std::vector<fs::path>{});
}

// A folder deeper than the deletion walks is left with the folders leading to it, put back in its
// place, and named in the line.
TEST_F(RemovalTest, AFolderTooDeepToDeleteIsNamed)
{
    fs::path left = data("engine");
    for (int i = 0; i < 256; ++i)
    {
        left /= "d";
    }
    sandbox_.write(fs::relative(left / "index.js", sandbox_.root()).string(), "x");
    sandbox_.write(std::string(core::AppFolderName) + "/state.json", "{}");

    EXPECT_EQ(delete_data_folder(data(), sandbox_.path("home")),
              FolderNotDeletedPrefix + left.string() + ": File name too long");

    EXPECT_TRUE(fs::exists(left / "index.js"));
    EXPECT_FALSE(fs::exists(data("state.json")));
}

// An install of Node into `folder` from an address this machine can't reach; true when it succeeded.
bool try_an_install(fs::path const& folder)
{
    boost::asio::thread_pool pool(1);
    Parts parts;
    parts.node = {"22.0.0", "https://nodejs.org/node.tar.gz", UnpinnedDigest, std::nullopt};
    InstallProgressSink const sink = [](InstallProgress const&) {
    };
    return test::run_async(install_parts(core::DataDir{folder}, parts, sink, InstallOptions{pool.get_executor()}))
        .has_value();
}

// A data folder under another name is deleted when it holds only what Tillgrove makes, whatever the
// program left there: the install lock of an install attempt, a state file set aside as unreadable,
// the tray's images of a session without a runtime folder, downloads and staging folders.
TEST_F(RemovalTest, EverythingTillgroveMakesInAFolderOfAnotherNameIsItsOwn)
{
    auto const custom = sandbox_.path("custom");
    sandbox_.write("custom/state.json", "{not json");
    ASSERT_TRUE(core::save_state(core::State{}, custom / "state.json"));
    ASSERT_FALSE(try_an_install(custom));
    ASSERT_TRUE(fs::exists(custom / "install.lock"));
    for (auto const* file : {"tray/level-0.png",
                             "gate.json.tmp",
                             "phones.json.unreadable-1700000000-2",
                             "update-0123456789abcdef.download",
                             "git.download",
                             "git.new/cmd/git",
                             "git.old/cmd/git",
                             "runtime/node/bin/node",
                             "supervisor/services.json",
                             "logs/engine.log",
                             "engine/auth.db"})
    {
        sandbox_.write("custom/" + std::string(file), "x");
    }
    EXPECT_EQ(data_folder_refusal(custom, sandbox_.path("home")), std::nullopt);

    // Names near Tillgrove's own are someone else's.
    for (auto const* name : {"state.json.bak",
                             "install.lock.txt",
                             "update-notes.download",
                             "update-.download",
                             "gate.json.unreadable-",
                             "gate.json.unreadable-soon",
                             "git.older",
                             "trays"})
    {
        sandbox_.write("custom/" + std::string(name), "x");
        EXPECT_EQ(data_folder_refusal(custom, sandbox_.path("home")),
                  custom.string() + " holds " + name + ", which isn't Tillgrove's");
        fs::remove(custom / name);
    }
    EXPECT_EQ(delete_data_folder(custom, sandbox_.path("home")), FolderDeleted);
}

// A first install that failed in a folder of another name leaves its lock, and perhaps its download or
// unpacked folder, and no state.json: names only Tillgrove writes, so the folder is Tillgrove's.
TEST_F(RemovalTest, WhatAFailedFirstInstallLeftIsTillgroves)
{
    auto const failed = sandbox_.path("failed");
    fs::create_directories(failed);
    ASSERT_FALSE(try_an_install(failed));
    ASSERT_EQ(test::shell("ls -A '" + failed.string() + "'"), "install.lock\n");
    EXPECT_EQ(delete_data_folder(failed, sandbox_.path("home")), FolderDeleted);
    EXPECT_FALSE(fs::exists(failed));

    struct Row
    {
        char const* name;
        std::vector<char const*> files;
    };
    std::array<Row, 4> const rows{{
        {"Node's download", {"runtime/node.download", "logs/install.log"}},
        {"Node unpacked beside its folder", {"runtime/node.new/bin/node", "engine/package.json"}},
        {"Node's old folder set aside", {"runtime/node.old/bin/node"}},
        {"the connector's download", {"connector/cloudflared.download"}},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        for (auto const* file : row.files)
        {
            sandbox_.write(std::string("leftover/") + file, "x");
        }
        EXPECT_EQ(delete_data_folder(sandbox_.path("leftover"), sandbox_.path("home")), FolderDeleted);
        EXPECT_FALSE(fs::exists(sandbox_.path("leftover")));
    }
    // The same names elsewhere than the install puts them are anyone's.
    sandbox_.write("elsewhere-named/engine/node.download", "mine");
    sandbox_.write("elsewhere-named/runtime/cloudflared.download", "mine");
    EXPECT_EQ(delete_data_folder(sandbox_.path("elsewhere-named"), sandbox_.path("home")),
              FolderNotDeletedPrefix + sandbox_.path("elsewhere-named").string() +
                  " holds neither Tillgrove's state.json nor its supervisor files");
}

// The window's start sweeps the leftovers of earlier deletions in processes of their own; a folder
// mounted inside one keeps its files, and stays in place with the folders above it.
TEST_F(RemovalTest, ALeftoverSweptAtTheWindowsStartLeavesWhatIsMountedInside)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "bind mounts need root (CI runs as root)";
    }
    auto const leftover = sandbox_.path(std::string(core::AppFolderName) + ".deleting-0123456789abcdef");
    sandbox_.write("outside/kept.txt", "mine");
    sandbox_.write(fs::relative(leftover / "logs/gate.log", sandbox_.root()).string(), "x");
    sandbox_.write(fs::relative(leftover / "engine/node_modules/x/index.js", sandbox_.root()).string(), "x");
    fs::create_directories(leftover / "engine/mounted");
    fs::create_directories(data());

    auto const found = in_own_mounts(
        [&]
        {
            auto const mounted = bind_mount(sandbox_.path("outside"), leftover / "engine/mounted");
            if (!mounted.empty())
            {
                return mounted;
            }
            // What the window's start runs (window::delete_leftover_folders), here on this thread.
            delete_leftover_folders(data());
            return std::string();
        });

    ASSERT_EQ(found, "");
    EXPECT_EQ(sandbox_.read("outside/kept.txt"), "mine");
    EXPECT_EQ(test::shell("cd '" + leftover.string() + "' && find . | sort"), ".\n./engine\n./engine/mounted\n");
    EXPECT_TRUE(fs::exists(data()));
}

// A file its file system keeps while it is in use (NFS's ".nfs…" name of a file still open) refuses to
// go with EBUSY, as a mount point does; the line names it as a file in use, not as a mount point.
TEST_F(RemovalTest, AFileStillInUseIsNamedAsSuch)
{
    if (::geteuid() != 0 || !fs::exists("/dev/fuse"))
    {
        GTEST_SKIP() << "FUSE mounts need root and /dev/fuse (CI has both)";
    }
    auto const mount = sandbox_.path("network");
    fs::create_directories(mount);
    auto const folder = mount / core::AppFolderName;

    auto const found = in_own_mounts(
        [&]
        {
            pid_t const server = ::fork();
            if (server == 0)
            {
                ::execl(TG_BUSY_FUSE, TG_BUSY_FUSE, mount.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            std::string line = "the file system didn't come up";
            if (test::wait_until([&] { return fs::exists(folder / "state.json"); }, 10s))
            {
                line = delete_data_folder(folder, sandbox_.path("home")).value_or("no line");
                if (fs::exists(folder / "state.json"))
                {
                    line += " (state.json was left)";
                }
            }
            (void)::umount2(mount.c_str(), MNT_DETACH);
            ::kill(server, SIGKILL);
            return line;
        });

    EXPECT_EQ(found, FolderNotDeletedPrefix + (folder / ".nfs0000000000000001").string() + " is in use, left in place");
}

// A disk too full to save the empty plan: each service's removal says so, and the supervisor is still
// asked to stop and its login item goes, or it would run on and start again at the next login.
TEST_F(RemovalTest, AFullDiskStillStopsTheSupervisorAndTakesItsLoginItem)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "a file system of one's own needs root (CI runs as root)";
    }
    fs::create_directories(data());
    auto api = client(platform_.origin());
    auto const found = in_own_mounts(
        [&]() -> std::string
        {
            if (::mount("tillgrove-test", data().c_str(), "tmpfs", 0, "size=1m") != 0)
            {
                return std::string("mount tmpfs: ") + std::strerror(errno);
            }
            set_up_computer();
            fs::create_directories(data("supervisor/requests"));
            (void)test::shell("dd if=/dev/zero of='" + data("filler").string() + "' bs=4k 2>/dev/null");
            auto ctx = context(*api, {});
            auto const lines = test::run_async(remove_installation(ctx, Quick));
            std::string wrong;
            Report expected;
            for (auto const* name : {"connector", "helper", "engine"})
            {
                expected.push_back("Couldn't remove the " + std::string(name) + ": No space left on device");
            }
            expected.push_back("Removed the login item");
            if (lines != expected)
            {
                for (auto const& line : lines)
                {
                    wrong += "said: " + line + "\n";
                }
            }
            if (!fs::exists(data("supervisor/requests/stop")))
            {
                wrong += "no stop request\n";
            }
            if (platform::login_item_exists(ServicesLoginItem))
            {
                wrong += "the services login item is left\n";
            }
            return wrong;
        });
    EXPECT_EQ(found, "");
}

} // namespace
} // namespace tillgrove::services
