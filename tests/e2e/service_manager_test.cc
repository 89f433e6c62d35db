// The service manager starting the real supervisor, and the desktop starting it from the login item.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "services/parts.h"
#include "services/service_manager.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using test::wait_until;

// Binary mode and rdbuf read the whole file, keeping the NUL separators found in /proc cmdline
// files.
std::string read_binary(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Live processes whose command line is exactly `cmdline` (NUL-separated, as /proc shows it).
std::vector<int> processes_with(std::string const& cmdline)
{
    std::vector<int> pids;
    std::error_code ec;
    // With the error_code overload, an unreadable /proc gives an empty result instead of throwing.
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec))
    {
        auto const name = entry.path().filename().string();
        // Only all-digit entries under /proc are process directories.
        if (name.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        int const pid = std::stoi(name);
        if (read_binary(entry.path() / "cmdline") == cmdline && test::process_alive(pid))
        {
            pids.push_back(pid);
        }
    }
    return pids;
}

struct Stat
{
    int ppid = 0;
    int session = 0;
};

// The command name in /proc/<pid>/stat sits in parentheses and may itself contain spaces or ')',
// so parsing starts after the last ')'. The fields after it are state, ppid, pgrp and session. A
// missing process gives empty text and a zeroed Stat.
Stat stat_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    Stat out;
    if (text.rfind(')') == std::string::npos)
    {
        return out;
    }
    // The +2 skips the ')' and the space that follows it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    int pgrp = 0;
    fields >> state >> out.ppid >> pgrp >> out.session;
    return out;
}

// The supervisors among them: its job's watcher is a forked copy with the same command line.
std::vector<int> supervisors_with(std::string const& cmdline)
{
    auto const all = processes_with(cmdline);
    std::vector<int> out;
    for (int pid : all)
    {
        // A pid whose parent is also in the set is the forked watcher, so it is dropped; e.g.
        // supervisor 100 and watcher 101 with ppid 100 give {100}.
        if (std::find(all.begin(), all.end(), stat_of(pid).ppid) == all.end())
        {
            out.push_back(pid);
        }
    }
    return out;
}

TEST(ServiceManagerRole, InstallStartsTheSupervisorAndTheLoginItemStartsTheSameCommand)
{
    test::Sandbox sandbox;
    // The config home points into the sandbox, so the login item is written there. The label
    // prefix is unset so the labels keep their default form.
    test::ScopedEnv config("XDG_CONFIG_HOME", sandbox.path("config").string());
    test::ScopedEnv prefix("TILLGROVE_LABEL_PREFIX", std::nullopt);
    // The data path contains an apostrophe, double quotes, a percent sign and a dollar sign, to
    // check they survive quoting in the started command line and in the login item.
    auto const data = sandbox.path("data it's \"q\" 100% $x");
    core::DataDir const dir{data, false};
    test::write_script(connector_path(dir),
                       "echo $$ >> '" + sandbox.path("connector.pids").string() + "'; exec sleep 300");
    SupervisorServiceManager manager{supervisor_folder(dir), data};

    // This is the command line as /proc shows it, with every argument followed by a NUL, including
    // the last.
    std::string const cmdline =
        std::string(TG_BINARY) + '\0' + "run" + '\0' + "supervisor" + '\0' + data.string() + '\0';
    ServiceSpec const connector{"com.fennawick.tillgrove.connector",
                                "connector",
                                {TG_BINARY, "run", "connector", data.string()},
                                data / "logs" / "connector.log"};
    ASSERT_TRUE(manager.install(connector));

    std::vector<int> first;
    ASSERT_TRUE(wait_until(
        [&] { return (first = supervisors_with(cmdline)).size() == 1 && processes_with(cmdline).size() == 2; }, 5s));
    EXPECT_NE(stat_of(first[0]).session, ::getsid(0)) << "a session of its own";
    // waitpid(-1, ..., WNOHANG) returns -1 only when the caller has no children at all, so the
    // supervisor was not left as the test's child.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child, zombie or not, left with the caller";
    EXPECT_TRUE(wait_until([&] { return manager.is_running(connector.label); }, 6s));

    auto const item = sandbox.path("config/autostart/tillgrove-services.desktop");
    platform::ProcessSpec validate;
    validate.program = "/usr/bin/desktop-file-validate";
    validate.args = {item.string()};
    // desktop-file-validate exiting 0 means the autostart item that install wrote is well formed.
    auto checked = platform::run_captured(validate);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status.exit_code(), 0) << checked->out << checked->err;

    // With a fresh status a second install asks for a restart and starts no supervisor.
    ServiceSpec engine = connector;
    engine.label = "com.fennawick.tillgrove.engine";
    engine.service = "engine";
    {
        // No start may be recorded while this is in scope, which shows the second install only
        // asked the running supervisor to restart.
        test::AdoptedStarts const started;
        ASSERT_TRUE(manager.install(engine));
        EXPECT_FALSE(started.any());
    }
    EXPECT_EQ(supervisors_with(cmdline), first);

    // The supervisor stops on request; the desktop then starts the same command line from the item.
    ASSERT_TRUE(write_supervisor_request(supervisor_folder(dir), std::nullopt));
    ASSERT_TRUE(wait_until([&] { return processes_with(cmdline).empty(); }, 5s));
    platform::ProcessSpec launch;
    launch.program = "/usr/bin/gio";
    // gio launches the item's Exec line the way a desktop session would, and the result must match
    // the same command line.
    launch.args = {"launch", item.string()};
    auto launched = platform::run_captured(launch);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->status.exit_code(), 0) << launched->err;
    std::vector<int> second;
    EXPECT_TRUE(wait_until([&] { return (second = supervisors_with(cmdline)).size() == 1; }, 5s));
    EXPECT_TRUE(wait_until([&] { return manager.is_running(connector.label); }, 6s));

    // Removing the planned labels stops it on its next pass and takes the login item away.
    ASSERT_TRUE(manager.remove(engine.label));
    ASSERT_TRUE(manager.remove(connector.label));
    EXPECT_FALSE(std::filesystem::exists(item));
    EXPECT_TRUE(wait_until([&] { return processes_with(cmdline).empty(); }, 5s));
    EXPECT_FALSE(manager.is_running(connector.label));
    for (int pid : test::read_pids(sandbox.path("connector.pids")))
    {
        EXPECT_FALSE(test::process_alive(pid));
    }
}

} // namespace
} // namespace tillgrove::services
