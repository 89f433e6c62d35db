/*
 * Tests SupervisorServiceManager inside a sandbox whose config and data folders stand in for the
 * user's. An install saves the spec into the plan, writes the services login item, and then either
 * launches a supervisor or leaves a restart request for one that is already running, depending on
 * how fresh status.json is. The fixture's bin/tg script appends its arguments to a "starts" file,
 * so each launch shows up there as one line. A remove takes entries out of the plan, and once
 * nothing is planned it writes a stop request and deletes the login item. The last test forks two
 * writers and checks that no plan change is lost and that no read sees a half-written file.
 */
#include <array>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "services/labels.h"
#include "services/service_manager.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;

// The fields are built in declaration order: the sandbox comes first because every other member
// uses its paths, and data_ comes before manager_ because manager_ is built from it.
class ServiceManagerTest : public ::testing::Test
{
  protected:
    ServiceManagerTest()
    {
        // A stand-in for the program: it records its arguments and ends.
        test::write_script(sandbox_.path("bin/tg"), "echo \"$@\" >> " + sandbox_.path("starts").string());
    }

    // Builds the label as the default prefix plus the service name, and puts the log under
    // data/logs; for example, spec("gate") gets a label ending in ".gate" and the log
    // data/logs/gate.log. An empty program gives a spec the supervisor can't start.
    ServiceSpec spec(std::string const& service, std::vector<std::string> program = {}) const
    {
        auto const label = std::string("com.fennawick.tillgrove.") + service;
        return ServiceSpec{label, service, std::move(program), data_ / "logs" / (service + ".log")};
    }
    // Argument list for a plan entry. A launched supervisor is still recorded as "run supervisor
    // <data>", so the launch doesn't replay these arguments.
    std::vector<std::string> program() const { return {sandbox_.path("bin/tg").string(), "run", "x", data_.string()}; }

    // Writes a status whose updated time lies age seconds before now, so a negative age puts it in
    // the future. With age 60 the file is stale; with age -30 it is 30 s ahead.
    void status(std::int64_t age, std::map<std::string, bool> running = {})
    {
        // Whole seconds since the epoch, the unit of Status's updated field.
        auto const now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        ASSERT_TRUE(
            write_supervisor_status(folder(), Status{static_cast<std::uint64_t>(now - age), std::move(running), {}}));
    }

    std::filesystem::path folder() const { return data_ / "supervisor"; }
    std::string starts() const { return sandbox_.read("starts"); }
    // This works because config_ points XDG_CONFIG_HOME into the sandbox, which puts the autostart
    // folder there too.
    bool item(char const* file) const { return std::filesystem::exists(sandbox_.path("config/autostart") / file); }

    test::Sandbox sandbox_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", sandbox_.path("config").string()};
    // Unsets the prefix so that labels take the default form the tests spell out.
    test::ScopedEnv prefix_{"TILLGROVE_LABEL_PREFIX", std::nullopt};
    std::filesystem::path const data_ = sandbox_.path("data");
    // The manager keeps its plan, status and requests under data/supervisor. Nothing here creates
    // data_, which the deleted-folder test depends on.
    SupervisorServiceManager manager_{data_ / "supervisor", data_};
};

// With no status file there is no live supervisor to ask, so the install has to launch one.
TEST_F(ServiceManagerTest, InstallWithoutASupervisorStartsOne)
{
    ASSERT_TRUE(manager_.install(spec("gate", program())));
    // The plan keeps the spec under its label exactly as it was given.
    EXPECT_EQ(read_plan(folder()).services.at("com.fennawick.tillgrove.gate"), spec("gate", program()));
    EXPECT_TRUE(item("tillgrove-services.desktop"));
    // The launch happens in the background, so the test polls for up to 5 s until the script has
    // written its line.
    EXPECT_TRUE(test::wait_until([&] { return starts() == "run supervisor " + data_.string() + "\n"; }, 5s))
        << starts();
    // The start leaves nothing for this process to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // There was no running supervisor, so no request was left behind.
    EXPECT_FALSE(std::filesystem::exists(folder() / "requests"));
}

// A status 5 s old is fresh, so the install leaves a restart request named after the label and
// launches nothing.
TEST_F(ServiceManagerTest, InstallWithAFreshStatusAsksForARestart)
{
    status(5);
    test::AdoptedStarts const started;
    ASSERT_TRUE(manager_.install(spec("engine", program())));
    EXPECT_TRUE(std::filesystem::exists(folder() / "requests" / "restart-com.fennawick.tillgrove.engine"));
    EXPECT_FALSE(started.any());
}

// Each step runs only if the one before it succeeded: first the plan, then the login item, then
// the launch or request.
TEST_F(ServiceManagerTest, InstallStopsAtTheFirstFailure)
{
    test::AdoptedStarts const started;
    // The plan can't be saved: the login item is not touched.
    std::filesystem::create_directories(folder() / "services.json.tmp");
    EXPECT_FALSE(manager_.install(spec("gate", program())));
    EXPECT_FALSE(item("tillgrove-services.desktop"));
    std::filesystem::remove(folder() / "services.json.tmp");

    // The login item can't be set: the plan is saved, nothing is started or requested.
    std::filesystem::create_directories(sandbox_.path("config/autostart/tillgrove-services.desktop/x"));
    EXPECT_FALSE(manager_.install(spec("gate", program())));
    // The second call got as far as saving the plan, so its single entry stays even though the
    // install failed.
    EXPECT_EQ(read_plan(folder()).services.size(), 1u);
    EXPECT_FALSE(started.any());
    EXPECT_FALSE(std::filesystem::exists(folder() / "requests"));
}

// What the started supervisor writes lands in a log of its own beside the services' logs; a link
// planted there gets none of it and keeps no supervisor from starting.
TEST_F(ServiceManagerTest, TheSupervisorWritesToItsOwnLog)
{
    // It notes its start, speaks on both outputs, and then notes that it has spoken.
    test::write_script(sandbox_.path("bin/speaks"),
                       "echo \"$@\" >> " + sandbox_.path("starts").string() + "\necho said; echo told >&2\n: > " +
                           sandbox_.path("spoken").string());
    // The supervisor's program is taken from a plan entry, here the script that writes to both
    // outputs.
    Plan plan;
    plan.services["g"] = ServiceSpec{"g", "gate", {sandbox_.path("bin/speaks").string()}, "l"};
    ASSERT_TRUE(write_plan(plan, folder()));
    ASSERT_TRUE(ensure_supervisor_running(manager_));
    // Both streams go into the same log, in the order they were written.
    EXPECT_TRUE(test::wait_until([&] { return sandbox_.read("data/logs/supervisor.log") == "said\ntold\n"; }, 5s))
        << sandbox_.read("data/logs/supervisor.log");

    sandbox_.write("outside", "outside");
    std::filesystem::remove(data_ / "logs" / "supervisor.log");
    std::filesystem::create_symlink(sandbox_.path("outside"), data_ / "logs" / "supervisor.log");
    // Deleting the marker lets its return prove that the second launch ran, because the outside
    // file has to stay unchanged.
    std::filesystem::remove(sandbox_.path("spoken"));
    // The status file is still missing, so this call launches again, now with the log path
    // pointing at a link.
    ASSERT_TRUE(ensure_supervisor_running(manager_));
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(sandbox_.path("spoken")); }, 5s));
    EXPECT_EQ(sandbox_.read("outside"), "outside");
}

// Each row starts from an empty data folder, writes a plan and an optional status, and checks
// whether a launch follows.
TEST_F(ServiceManagerTest, EnsureSupervisorRunningDoesNothingWhenNotNeeded)
{
    struct Row
    {
        char const* name;
        std::vector<ServiceSpec> plan;
        std::optional<std::int64_t> status_age;
        bool starts;
    };
    // In the second row the first label in sorted order ends in ".a.connector" and has no program.
    // The launch is skipped even though the ".b.gate" entry has one, because the program is taken
    // from the first entry. A status dated in the future counts as live, just like a fresh one.
    std::array<Row, 5> const rows{{
        {"empty plan, stale status", {}, std::nullopt, false},
        {"first spec without a program", {spec("a.connector"), spec("b.gate", program())}, std::nullopt, false},
        // Well inside either side of the 10 s limit, so a slow run reads the same age; the limit itself
        // is SupervisorFiles.Freshness's, on a set clock.
        {"fresh status", {spec("gate", program())}, 0, false},
        {"stale status", {spec("gate", program())}, 60, true},
        {"future status", {spec("gate", program())}, -30, false},
    }};
    for (auto const& row : rows)
    {
        // Clears the earlier row's plan, status and recorded starts so that nothing carries over.
        std::filesystem::remove_all(data_);
        std::filesystem::remove(sandbox_.path("starts"));
        Plan plan;
        for (auto const& s : row.plan)
        {
            plan.services[s.label] = s;
        }
        ASSERT_TRUE(write_plan(plan, folder()));
        if (row.status_age)
        {
            status(*row.status_age);
        }
        test::AdoptedStarts const started;
        // Success is also returned when nothing needed to be launched.
        ASSERT_TRUE(ensure_supervisor_running(manager_)) << row.name;
        EXPECT_EQ(started.any(), row.starts) << row.name;
        if (row.starts)
        {
            // A launch is reported before the script runs, so the test waits for the recorded
            // line.
            EXPECT_TRUE(test::wait_until([&] { return !starts().empty(); }, 5s)) << row.name;
        }
    }
    Plan plan;
    // A program path that doesn't exist, with no status, makes the launch fail with the system's
    // message as the error text.
    plan.services["g"] = ServiceSpec{"g", "gate", {sandbox_.path("missing").string()}, "l"};
    ASSERT_TRUE(write_plan(plan, folder()));
    std::filesystem::remove(folder() / "status.json");
    auto failed = ensure_supervisor_running(manager_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory");
}

TEST_F(ServiceManagerTest, RemoveAndLoginItems)
{
    // A fresh status makes every install below request a restart instead of launching a
    // supervisor.
    status(0);
    for (auto const* service : {"engine", "connector", "gate"})
    {
        ASSERT_TRUE(manager_.install(spec(service, program())));
    }
    // The app's login item is separate from the services item; the label passed here plays no part
    // in which item is changed.
    ASSERT_TRUE(manager_.enable_login_item("ignored", sandbox_.path("bin/tg")));
    EXPECT_TRUE(manager_.login_item_enabled("ignored"));
    // Clears the installs' restart requests so that any stop request found later can only come
    // from the removes.
    std::filesystem::remove_all(folder() / "requests");

    // Removing the app label turns off only the app's item: the services item and all three plan
    // entries stay.
    ASSERT_TRUE(manager_.remove(app_label()));
    EXPECT_FALSE(manager_.login_item_enabled("x"));
    EXPECT_TRUE(item("tillgrove-services.desktop"));
    EXPECT_EQ(read_plan(folder()).services.size(), 3u);
    // Removing an item that is already gone still succeeds.
    EXPECT_TRUE(manager_.remove(app_label())) << "twice";

    ASSERT_TRUE(manager_.remove("com.fennawick.tillgrove.engine"));
    ASSERT_TRUE(manager_.remove("com.fennawick.tillgrove.connector"));
    // The stop request and the removal of the login item wait until the last entry is gone.
    EXPECT_FALSE(std::filesystem::exists(folder() / "requests" / "stop"));
    EXPECT_TRUE(item("tillgrove-services.desktop"));
    ASSERT_TRUE(manager_.remove("com.fennawick.tillgrove.gate"));
    // An empty plan is still written as a whole file, with an empty services object.
    EXPECT_EQ(sandbox_.read("data/supervisor/services.json"), "{\n  \"services\": {}\n}");
    EXPECT_TRUE(std::filesystem::exists(folder() / "requests" / "stop"));
    EXPECT_FALSE(item("tillgrove-services.desktop"));

    // Again, and for a label never planned: still success, and the stop request is written again.
    std::filesystem::remove(folder() / "requests" / "stop");
    ASSERT_TRUE(manager_.remove("com.fennawick.tillgrove.gate"));
    // Removing an unknown label leaves the plan empty, so it writes the stop request again.
    ASSERT_TRUE(manager_.remove("never.planned"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "requests" / "stop"));
}

// is_running is true only when the status is fresh and lists the label as true; 20 s is past the
// 10 s freshness limit.
TEST_F(ServiceManagerTest, IsRunningFollowsTheStatus)
{
    struct Row
    {
        char const* name;
        std::int64_t age;
        std::map<std::string, bool> running;
        bool expected;
    };
    std::array<Row, 4> const rows{{
        {"fresh and running", 3, {{"x.gate", true}}, true},
        {"fresh but false", 3, {{"x.gate", false}}, false},
        {"fresh but not listed", 3, {{"x.engine", true}}, false},
        {"20 s old", 20, {{"x.gate", true}}, false},
    }};
    for (auto const& row : rows)
    {
        status(row.age, row.running);
        EXPECT_EQ(manager_.is_running("x.gate"), row.expected) << row.name;
    }
    std::filesystem::remove(folder() / "status.json");
    // With no status file, every label reads as not running.
    EXPECT_FALSE(manager_.is_running("x.gate"));

    // restart and request_restart both leave a file named restart-<label> and don't look at the
    // plan.
    ASSERT_TRUE(manager_.restart("x.gate"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "requests" / "restart-x.gate"));
    EXPECT_TRUE(request_restart(manager_, "y"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "requests" / "restart-y"));
}

// A restart asked for a data folder that was deleted (the tray's Restart after an uninstall) fails and
// makes nothing: the folder stays gone.
TEST_F(ServiceManagerTest, ARestartForADeletedDataFolderMakesNothing)
{
    // The fixture never creates the data folder, so the requests folder can't be reached.
    ASSERT_FALSE(std::filesystem::exists(data_));
    auto const restarted = manager_.restart("x.gate");
    ASSERT_FALSE(restarted);
    // restart reports a coded error, while request_restart gives back the system's message as
    // plain text.
    EXPECT_EQ(restarted.error().code, base::ErrorCode::NotFound);
    auto const requested = request_restart(manager_, "x.gate");
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(data_));
}

// Two forked children each run 40 rounds of install, install and remove against the same plan
// file, while the parent keeps reading that file.
TEST_F(ServiceManagerTest, TwoProcessesChangingThePlanLoseNothing)
{
    constexpr int Rounds = 40;
    // _exit ends the child without running the parent's gtest teardown, atexit handlers or
    // destructors. An exit code of 1 marks any step that failed.
    auto worker = [&](char name)
    {
        SupervisorServiceManager manager{data_ / "supervisor", data_};
        for (int i = 0; i < Rounds; ++i)
        {
            auto keep = spec(std::string(1, name) + "-keep-" + std::to_string(i));
            auto temp = spec(std::string(1, name) + "-temp-" + std::to_string(i));
            // Each round leaves one -keep- entry and takes its -temp- entry out again. A lost
            // update would show up as a missing keep or a temp left behind.
            if (!manager.install(keep) || !manager.install(temp) || !manager.remove(temp.label))
            {
                ::_exit(1);
            }
        }
        ::_exit(0);
    };
    std::vector<pid_t> workers;
    for (char name : {'a', 'b'})
    {
        pid_t pid = ::fork();
        if (pid == 0)
        {
            worker(name);
        }
        workers.push_back(pid);
    }
    // Meanwhile every read of the file sees a whole plan.
    int torn = 0;
    std::map<pid_t, int> statuses;
    // Polls without blocking, reaping each child once, and between polls reads the plan file
    // again.
    while (statuses.size() < workers.size())
    {
        for (pid_t pid : workers)
        {
            int status = 0;
            if (!statuses.contains(pid) && ::waitpid(pid, &status, WNOHANG) == pid)
            {
                statuses[pid] = status;
            }
        }
        auto text = sandbox_.read("data/supervisor/services.json");
        // An empty read means the file doesn't exist yet. Anything else that fails to parse is a
        // torn write.
        if (!text.empty() && !parse_plan(text))
        {
            ++torn;
        }
    }
    for (auto const& [pid, status] : statuses)
    {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
    }
    EXPECT_EQ(torn, 0);
    auto const plan = read_plan(folder());
    std::size_t keeps = 0;
    for (auto const& [label, s] : plan.services)
    {
        EXPECT_EQ(label.find("-temp-"), std::string::npos) << label;
        keeps += label.find("-keep-") != std::string::npos ? 1 : 0;
    }
    // Two workers each keep 40 entries, so 80 entries are expected.
    EXPECT_EQ(keeps, 2u * Rounds);
}

} // namespace
} // namespace tillgrove::services
