// The supervisor role of the real binary with stand-in services.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "services/parts.h"
#include "services/supervisor_files.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using test::process_alive;
using test::read_pids;
using test::wait_until;

constexpr char const* Engine = "com.fennawick.tillgrove.engine";
constexpr char const* Connector = "com.fennawick.tillgrove.connector";
constexpr char const* Gate = "com.fennawick.tillgrove.gate";
constexpr char const* StoppedStatus = "{\n  \"updated\": 0,\n  \"running\": {}\n}";

class SupervisorRole : public ::testing::Test
{
  protected:
    SupervisorRole() { stand_ins(); }

    ~SupervisorRole() override
    {
        for (auto* supervisor : {&supervisor_, &second_})
        {
            if (*supervisor)
            {
                (*supervisor)->kill();
                (void)(*supervisor)->wait();
            }
        }
        for (auto const* name : {"engine", "connector", "gate", "tree"})
        {
            for (int pid : read_pids(sandbox_.path(std::string(name) + ".pids")))
            {
                ::kill(pid, SIGKILL);
            }
        }
    }

    // Each stand-in writes its pid (and, for the gate, its arguments) and then stays up, unless a file
    // "<name>.exit" says to end at once. Their programs go below `root` as they go below the data folder;
    // they write below the data folder's name all the same.
    void stand_ins(std::filesystem::path const& root)
    {
        stand_in(root / node_path(data_).lexically_relative(data_.root), "engine");
        stand_in(root / connector_path(data_).lexically_relative(data_.root), "connector");
        stand_in(root / "bin/tillgrove", "gate");
    }

    void stand_ins() { stand_ins(data_.root); }

    void stand_in(std::filesystem::path const& program, std::string const& name)
    {
        auto const base = sandbox_.path(name).string();
        test::write_script(program,
                           "echo $$ >> " + base +
                               ".pids\n"
                               "echo \"$@\" >> " +
                               base +
                               ".args\n"
                               "date +%s.%N >> " +
                               base +
                               ".starts\n"
                               "echo \"$0 out\"; echo \"$0 err\" >&2\n"
                               "if [ -e " +
                               base +
                               ".exit ]; then exit 1; fi\n"
                               "if [ -e " +
                               base + ".tree ]; then . " + base +
                               ".tree; fi\n"
                               "exec sleep 300");
    }

    ServiceSpec spec(std::string const& label, std::string const& service)
    {
        return ServiceSpec{label,
                           service,
                           {sandbox_.path("bin/tillgrove").string(), "run", service, "/recorded/elsewhere"},
                           data_.root / "logs" / (service + ".log")};
    }

    void plan(std::vector<ServiceSpec> const& specs) { plan(specs, folder()); }

    void plan(std::vector<ServiceSpec> const& specs, std::filesystem::path const& at)
    {
        Plan p;
        for (auto const& s : specs)
        {
            p.services[s.label] = s;
        }
        ASSERT_TRUE(write_plan(p, at));
    }

    void start_supervisor(std::unique_ptr<platform::ChildProcess>& into)
    {
        platform::ProcessSpec spec;
        spec.program = TG_BINARY;
        spec.args = {"run", "supervisor", data_.root.string()};
        spec.in = platform::Stdio::null();
        spec.out = platform::Stdio::append(sandbox_.path("supervisor.out"));
        spec.err = platform::Stdio::append(sandbox_.path("supervisor.out"));
        auto child = platform::make_process_api()->start(spec);
        ASSERT_TRUE(child) << child.error().message;
        into = std::move(*child);
    }

    void start_supervisor() { start_supervisor(supervisor_); }

    // A supervisor run to its end with both outputs captured.
    base::Result<platform::CapturedRun> run_supervisor_captured() const
    {
        platform::ProcessSpec spec;
        spec.program = TG_BINARY;
        spec.args = {"run", "supervisor", data_.root.string()};
        return platform::run_captured(spec);
    }

    // The supervisor's exit code once it has ended within the limit.
    std::optional<int> ended_within(std::chrono::milliseconds limit)
    {
        std::optional<int> code;
        wait_until(
            [&]
            {
                auto state = supervisor_->try_wait();
                if (state && *state)
                {
                    code = (*state)->exit_code();
                }
                return code.has_value();
            },
            limit);
        return code;
    }

    bool running_is(std::map<std::string, bool> const& expected, std::chrono::milliseconds limit = 6s)
    {
        return wait_until([&] { return read_supervisor_status(folder()).running == expected; }, limit);
    }

    std::filesystem::path folder() const { return supervisor_folder(data_); }

    // Waits until the supervisor has written `count` statuses after the one there now: each pass writes
    // one, with its time in whole seconds, and passes are 2 s apart.
    bool passes(std::size_t count, std::chrono::milliseconds limit = 30s)
    {
        auto last = read_supervisor_status(folder()).updated;
        std::size_t seen = 0;
        return wait_until(
            [&]
            {
                auto const now = read_supervisor_status(folder()).updated;
                if (now != last)
                {
                    last = now;
                    ++seen;
                }
                return seen >= count;
            },
            limit);
    }

    // The pids a stand-in has written, once there are `count` (a started child may not have run yet).
    // A restart is seen at the next pass, two seconds apart, and the stand-in's shell may start slowly on
    // a loaded machine, so the wait leaves room for both.
    std::vector<int> pids_of(std::string const& name, std::size_t count = 1)
    {
        auto const file = sandbox_.path(name + ".pids");
        wait_until([&] { return read_pids(file).size() >= count; }, 10s);
        return read_pids(file);
    }

    std::vector<double> start_times()
    {
        std::ifstream in(sandbox_.path("connector.starts"));
        std::vector<double> starts;
        for (double t = 0; in >> t;)
        {
            starts.push_back(t);
        }
        return starts;
    }

    // A supervisor runs the engine and the connector; `change` makes its folder's name lead elsewhere, and a
    // second supervisor starts there: the first ends with 0, stopping what it started, and only the
    // second's services run. Gives the pids of the first's services.
    std::vector<int> taken_over_after(std::function<void()> const& change)
    {
        plan({spec(Engine, "engine"), spec(Connector, "connector")});
        start_supervisor();
        EXPECT_TRUE(running_is({{Connector, true}, {Engine, true}}));
        std::vector<int> const first{pids_of("engine").at(0), pids_of("connector").at(0)};
        change();
        start_supervisor(second_);
        EXPECT_EQ(ended_within(15s), 0) << "the first supervisor runs beside the second";
        for (int pid : first)
        {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 2s)) << pid;
        }
        for (auto const* name : {"engine", "connector"})
        {
            auto const pids = read_pids(sandbox_.path(std::string(name) + ".pids"));
            auto const alive = std::ranges::count_if(pids, [](int pid) { return process_alive(pid); });
            EXPECT_TRUE(alive == 1 && std::ranges::find(first, pids.back()) == first.end() &&
                        process_alive(pids.back()))
                << name << ": " << alive << " running";
        }
        EXPECT_TRUE(running_is({{Connector, true}, {Engine, true}})) << sandbox_.read("supervisor/status.json");
        auto const second = second_->try_wait();
        EXPECT_TRUE(second && !second->has_value()) << "the second supervisor ended";
        // Only the first's end is told; its output goes with its folder where that was swapped away.
        auto const told = sandbox_.read("supervisor.out");
        EXPECT_TRUE(told.empty() || told == "The supervisor stopped: its lock is no longer the file at its name.\n")
            << told;
        return first;
    }

    test::Sandbox sandbox_;
    core::DataDir data_{sandbox_.root(), false};
    std::unique_ptr<platform::ChildProcess> supervisor_;
    std::unique_ptr<platform::ChildProcess> second_;
};

TEST_F(SupervisorRole, ADataFolderMovedAwayAndMadeAgainHasOneSupervisor)
{
    test::Sandbox elsewhere;
    auto const made = elsewhere.path("made");
    auto const first = taken_over_after(
        [&]
        {
            // Made with its plan first and swapped in at once: the first supervisor never sees the name
            // without a folder or a plan, which would end it too.
            stand_ins(made);
            plan({spec(Engine, "engine"), spec(Connector, "connector")}, made / "supervisor");
            ASSERT_EQ(::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, data_.root.c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);
        });
    // Nothing of the first supervisor's is left to outlive the test.
    for (int pid : first)
    {
        ::kill(pid, SIGKILL);
    }
}

TEST_F(SupervisorRole, ARemovedLockFileHasOneSupervisor)
{
    (void)taken_over_after([&] { std::filesystem::remove(folder() / "supervisor.lock"); });
}

TEST_F(SupervisorRole, RunsThePlanAndStopsOnRequest)
{
    sandbox_.write("logs/engine.log", "earlier run\n");
    plan({spec(Engine, "engine"),
          spec(Connector, "connector"),
          spec(Gate, "gate"),
          spec("com.fennawick.tillgrove.viewer", "viewer")});
    start_supervisor();
    ASSERT_TRUE(
        running_is({{Connector, true}, {Engine, true}, {Gate, true}, {"com.fennawick.tillgrove.viewer", false}}))
        << sandbox_.read("supervisor/status.json");

    // Started in label order in one pass, each leading its own process group.
    auto const connector = pids_of("connector");
    auto const engine = pids_of("engine");
    auto const gate = pids_of("gate");
    ASSERT_EQ(connector.size(), 1u);
    ASSERT_EQ(engine.size(), 1u);
    ASSERT_EQ(gate.size(), 1u);
    EXPECT_LT(connector[0], engine[0]);
    EXPECT_LT(engine[0], gate[0]);
    for (int pid : {connector[0], engine[0], gate[0]})
    {
        EXPECT_EQ(::getpgid(pid), pid);
    }
    EXPECT_EQ(sandbox_.read("gate.args"), "run gate " + data_.root.string() + "\n");
    EXPECT_EQ(sandbox_.read("connector.args"), "tunnel --no-autoupdate run\n");
    // Logs are appended to, both outputs in one file.
    EXPECT_TRUE(wait_until([&] { return sandbox_.read("logs/engine.log").find(" err\n") != std::string::npos; }, 2s));
    auto const log = sandbox_.read("logs/engine.log");
    EXPECT_TRUE(log.starts_with("earlier run\n" + node_path(data_).string() + " out\n")) << log;

    // Request names: a folder "stop" and near misses don't stop it.
    std::filesystem::create_directories(folder() / "requests" / "stop");
    sandbox_.write("supervisor/requests/Stop", "");
    sandbox_.write("supervisor/requests/stop.txt", "");
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(folder() / "requests" / "stop.txt"); }, 4s));
    EXPECT_FALSE(std::filesystem::exists(folder() / "requests" / "Stop"));
    EXPECT_TRUE(std::filesystem::is_directory(folder() / "requests" / "stop"));
    EXPECT_EQ(ended_within(2500ms), std::nullopt);
    std::filesystem::remove(folder() / "requests" / "stop");

    // A label taken out of the plan is stopped and leaves the status.
    plan({spec(Engine, "engine"), spec(Connector, "connector")});
    EXPECT_TRUE(running_is({{Connector, true}, {Engine, true}}));
    EXPECT_TRUE(wait_until([&] { return !process_alive(gate[0]); }, 1s));
    EXPECT_TRUE(process_alive(engine[0]));

    ASSERT_TRUE(write_supervisor_request(folder(), std::nullopt));
    EXPECT_EQ(ended_within(15s), 0);
    EXPECT_EQ(sandbox_.read("supervisor/status.json"), StoppedStatus);
    EXPECT_FALSE(process_alive(engine[0]));
    EXPECT_FALSE(process_alive(connector[0]));
    EXPECT_EQ(sandbox_.read("supervisor.out"), "The supervisor stopped: a stop was asked for.\n")
        << "the supervisor writes nothing else of its own";
}

TEST_F(SupervisorRole, KillingTheSupervisorEndsEveryServiceAndWhatTheyStarted)
{
    // Grandchildren that escape a process group (a new session, as a terminal does) or carry no
    // environment, and a great-grandchild.
    sandbox_.write("engine.tree",
                   "setsid sleep 301 & echo $! >> " + sandbox_.path("tree.pids").string() +
                       "\nenv -i /bin/sleep 302 & echo $! >> " + sandbox_.path("tree.pids").string() +
                       "\nsh -c 'sleep 303 & echo $! >> " + sandbox_.path("tree.pids").string() + "; wait' &\n");
    plan({spec(Engine, "engine"), spec(Connector, "connector")});
    start_supervisor();
    ASSERT_TRUE(running_is({{Connector, true}, {Engine, true}}));
    ASSERT_EQ(pids_of("tree", 3).size(), 3u);
    ASSERT_EQ(pids_of("connector").size(), 1u);

    // A second supervisor on the same data folder leaves at once.
    platform::ProcessSpec second;
    second.program = TG_BINARY;
    second.args = {"run", "supervisor", data_.root.string()};
    auto const started = std::chrono::steady_clock::now();
    auto run = platform::run_captured(second);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.exit_code(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(read_pids(sandbox_.path("engine.pids")).size(), 1u);

    std::vector<int> everyone = read_pids(sandbox_.path("tree.pids"));
    for (auto const* name : {"engine.pids", "connector.pids"})
    {
        for (int pid : read_pids(sandbox_.path(name)))
        {
            everyone.push_back(pid);
        }
    }
    supervisor_->kill();
    ASSERT_TRUE(supervisor_->wait());
    auto const killed = std::chrono::steady_clock::now();
    for (int pid : everyone)
    {
        EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 1s)) << pid;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
}

TEST_F(SupervisorRole, ARestartedOrCrashedServiceLeavesNothingItStartedBehind)
{
    // Each run of the engine stand-in starts a process in a session of its own, one without any
    // environment and a grandchild of its own, and records them.
    auto const tree = sandbox_.path("tree.pids").string();
    sandbox_.write("engine.tree",
                   "setsid sleep 311 & echo $! >> " + tree + "\nenv -i /bin/sleep 312 & echo $! >> " + tree +
                       "\nsh -c 'sleep 313 & echo $! >> " + tree + "; wait' &\n");
    plan({spec(Engine, "engine")});
    start_supervisor();
    ASSERT_TRUE(running_is({{Engine, true}}));
    for (std::size_t restart = 1; restart <= 5; ++restart)
    {
        ASSERT_EQ(pids_of("tree", 3 * restart).size(), 3 * restart) << restart;
        auto const before = read_pids(sandbox_.path("tree.pids"));
        ASSERT_TRUE(write_supervisor_request(folder(), std::string(Engine)));
        ASSERT_EQ(pids_of("engine", restart + 1).size(), restart + 1) << restart;
        for (int pid : before)
        {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 2s)) << "restart " << restart << ": " << pid;
        }
    }

    // A run that ends by itself: what it started in a session of its own is gone once it is reaped.
    sandbox_.write("engine.tree", "setsid sleep 314 & echo $! >> " + tree + "\nsleep 0.2\nexit 3\n");
    auto const before = read_pids(sandbox_.path("tree.pids"));
    ASSERT_TRUE(write_supervisor_request(folder(), std::string(Engine)));
    ASSERT_TRUE(wait_until([&] { return read_pids(sandbox_.path("tree.pids")).size() > before.size(); }, 6s));
    auto const crashed = read_pids(sandbox_.path("tree.pids")).back();
    EXPECT_TRUE(wait_until([&] { return !process_alive(crashed); }, 6s)) << crashed;
}

TEST_F(SupervisorRole, ALockThatCantBeOpenedEndsItWithASentence)
{
    // A folder where the lock file goes can't be opened as one, even by root.
    std::filesystem::create_directories(folder() / "supervisor.lock");
    plan({spec(Connector, "connector")});
    auto run = run_supervisor_captured();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.exit_code(), 1);
    EXPECT_TRUE(run->err.starts_with("The supervisor stopped: its lock can't be opened: ")) << run->err;
    EXPECT_TRUE(read_pids(sandbox_.path("connector.pids")).empty()) << "no service was started";
}

// Links planted at the names the supervisor writes never send a write elsewhere: the status's temporary
// file is made anew in the link's place, a log linked either way keeps its service from starting (and
// says why in the status and on standard error, once), a linked lock ends the supervisor with a
// sentence, and a linked request file is refused to its writer.
TEST_F(SupervisorRole, LinksPlantedInItsFolderSendNothingOutside)
{
    test::Sandbox outside;
    for (auto const* name : {"status", "log", "hard log", "lock", "hard lock", "request"})
    {
        outside.write(name, "outside");
    }
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(sandbox_.path("logs"));
    std::filesystem::create_symlink(outside.path("status"), folder() / "status.json.tmp");
    std::filesystem::create_symlink(outside.path("log"), sandbox_.path("logs/engine.log"));
    std::filesystem::create_hard_link(outside.path("hard log"), sandbox_.path("logs/connector.log"));
    plan({spec(Engine, "engine"), spec(Connector, "connector"), spec(Gate, "gate")});
    start_supervisor();
    ASSERT_TRUE(running_is({{Connector, false}, {Engine, false}, {Gate, true}}))
        << sandbox_.read("supervisor/status.json");
    auto const engine_log = sandbox_.path("logs/engine.log").string() + " is a link, not a file";
    auto const connector_log = sandbox_.path("logs/connector.log").string() + " is a hard link, not a file of its own";
    std::map<std::string, std::string> const reasons{{Connector, connector_log}, {Engine, engine_log}};
    EXPECT_EQ(read_supervisor_status(folder()).reasons, reasons);
    EXPECT_FALSE(std::filesystem::is_symlink(folder() / "status.json"));
    // Two passes on: the first retry of both is due 2 s after the pass that failed them, so the next pass
    // made it, and a reason told twice would show.
    ASSERT_EQ(pids_of("gate").size(), 1u);
    ASSERT_TRUE(passes(2)) << sandbox_.read("supervisor/status.json");
    EXPECT_EQ(read_supervisor_status(folder()).reasons, reasons);
    ASSERT_TRUE(write_supervisor_request(folder(), std::nullopt));
    EXPECT_EQ(ended_within(15s), 0);
    EXPECT_EQ(sandbox_.read("supervisor/status.json"), StoppedStatus);
    EXPECT_EQ(sandbox_.read("supervisor.out"),
              "Couldn't start connector: " + connector_log + "\nCouldn't start engine: " + engine_log +
                  "\nThe supervisor stopped: a stop was asked for.\n");
    EXPECT_TRUE(read_pids(sandbox_.path("engine.pids")).empty()) << "the engine never ran with a linked log";
    EXPECT_TRUE(read_pids(sandbox_.path("connector.pids")).empty()) << "the connector never ran with a linked log";

    struct LockRow
    {
        char const* name;
        std::function<void(std::filesystem::path const&)> plant;
        std::string refusal;
    };
    std::array<LockRow, 2> const locks{{
        {"a link",
         [&](auto const& at) { std::filesystem::create_symlink(outside.path("lock"), at); },
         " is a link, not a file"},
        {"a hard link",
         [&](auto const& at) { std::filesystem::create_hard_link(outside.path("hard lock"), at); },
         " is a hard link, not a file of its own"},
    }};
    auto const lock = folder() / "supervisor.lock";
    for (auto const& row : locks)
    {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(lock);
        row.plant(lock);
        auto run = run_supervisor_captured();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status.exit_code(), 1);
        EXPECT_EQ(run->err, "The supervisor stopped: its lock can't be opened: " + lock.string() + row.refusal + "\n");
    }

    std::filesystem::create_directories(folder() / "requests");
    std::filesystem::create_hard_link(outside.path("request"), folder() / "requests" / "stop");
    auto const request = write_supervisor_request(folder(), std::nullopt);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message,
              (folder() / "requests" / "stop").string() + " is a hard link, not a file of its own");

    for (auto const* name : {"status", "log", "hard log", "lock", "hard lock", "request"})
    {
        EXPECT_EQ(outside.read(name), "outside") << name;
    }
}

TEST_F(SupervisorRole, AServiceThatEndsAtOnceIsRetriedWithGrowingGaps)
{
    sandbox_.write("connector.exit", "");
    plan({spec(Connector, "connector")});
    start_supervisor();
    ASSERT_TRUE(wait_until([&] { return start_times().size() >= 3; }, 15s));
    auto const starts = start_times();
    ASSERT_GE(starts.size(), 3u);
    // Reaped on the pass after the start (2 s), then due after 2 s and 4 s.
    // A pass's own time adds to its sleep, so a busy machine stretches the gaps a little.
    EXPECT_GE(starts[1] - starts[0], 3.9);
    EXPECT_LE(starts[1] - starts[0], 5.5);
    EXPECT_GE(starts[2] - starts[1], 5.9);
    EXPECT_LE(starts[2] - starts[1], 7.5);
    // Counted as running until the next pass reaps it, then not while it waits.
    EXPECT_TRUE(running_is({{Connector, false}}, 3s));
}

TEST_F(SupervisorRole, AnEmptyOrUnreadablePlanEndsItAtOnce)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> text;
    };
    std::array<Row, 4> const rows{{
        {"no plan", std::nullopt},
        {"no services", "{\"services\": {}}"},
        {"malformed", "{\"services\""},
        {"a spec without log", R"({"x": 1, "services": {"g": {"label": "g", "service": "gate", "program": []}}})"},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        if (row.text)
        {
            sandbox.write("supervisor/services.json", *row.text);
        }
        platform::ProcessSpec spec;
        spec.program = TG_BINARY;
        spec.args = {"run", "supervisor", sandbox.root().string()};
        auto const started = std::chrono::steady_clock::now();
        auto run = platform::run_captured(spec);
        ASSERT_TRUE(run) << row.name;
        EXPECT_EQ(run->status.exit_code(), 0) << row.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << row.name;
        EXPECT_EQ(sandbox.read("supervisor/status.json"), StoppedStatus) << row.name;
        EXPECT_EQ(run->out + run->err, "The supervisor stopped: no service is planned.\n") << row.name;
    }
}

// The fields of /proc/PID/stat after the program's name: field 3 (the state) is element 0.
std::vector<std::string> stat_fields(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    auto const name_end = line.rfind(')');
    if (name_end == std::string::npos)
    {
        return fields;
    }
    std::istringstream rest(line.substr(name_end + 1));
    for (std::string field; rest >> field;)
    {
        fields.push_back(field);
    }
    return fields;
}

// A supervisor leading a session of its own (as setsid(1) starts it) reads state.json at each engine
// start. A terminal linked there is refused as a record and never becomes its controlling terminal, so
// the terminal's closing leaves it running.
TEST_F(SupervisorRole, ATerminalAtStateJsonNeverBecomesTheControllingTerminal)
{
    int const master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string const terminal = ::ptsname(master);
    std::filesystem::create_symlink(terminal, data_.root / "state.json");
    plan({spec(Engine, "engine")});

    platform::ProcessSpec leader;
    leader.program = "/usr/bin/setsid";
    leader.args = {TG_BINARY, "run", "supervisor", data_.root.string()};
    leader.in = platform::Stdio::null();
    leader.out = platform::Stdio::append(sandbox_.path("supervisor.out"));
    leader.err = platform::Stdio::append(sandbox_.path("supervisor.out"));
    auto child = platform::make_process_api()->start(leader);
    ASSERT_TRUE(child) << child.error().message;
    supervisor_ = std::move(*child);
    // The engine started: state.json was read.
    ASSERT_TRUE(running_is({{Engine, true}})) << sandbox_.read("supervisor.out");

    auto const pid = supervisor_->pid();
    auto const fields = stat_fields(pid);
    ASSERT_GE(fields.size(), 5u);
    EXPECT_EQ(fields[3], std::to_string(pid)) << "the supervisor leads its session";
    EXPECT_EQ(fields[4], "0") << "the supervisor has no controlling terminal";
    EXPECT_NE(sandbox_.read("supervisor.out").find((data_.root / "state.json").string() + " is a device, not a file"),
              std::string::npos)
        << sandbox_.read("supervisor.out");

    // Closing the terminal hangs up only its controlling process; the supervisor writes its status on.
    auto const before = read_supervisor_status(folder()).updated;
    ::close(master);
    EXPECT_TRUE(wait_until([&] { return read_supervisor_status(folder()).updated > before + 1; }, 8s));
    auto const state = supervisor_->try_wait();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->has_value()) << "the supervisor ended when the terminal closed";
}

// One started for a data folder that isn't there (by an uninstall under way, or a login item left
// behind) ends at once and makes nothing: no data folder, supervisor folder, lock or status.
TEST_F(SupervisorRole, ASupervisorForAMissingDataFolderMakesNothing)
{
    struct Row
    {
        char const* name;
        char const* folder; // below a fresh sandbox
    };
    std::array<Row, 2> const rows{{
        {"its parent folder is there", "com.fennawick.tillgrove"},
        {"its parent folder is missing too", "share/com.fennawick.tillgrove"},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        platform::ProcessSpec spec;
        spec.program = TG_BINARY;
        spec.args = {"run", "supervisor", sandbox.path(row.folder).string()};
        auto run = platform::run_captured(spec);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status.exit_code(), 0);
        EXPECT_EQ(run->out + run->err, "The supervisor stopped: the data folder is gone.\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.root()), {}), 0)
            << "something was made in " << sandbox.root();
    }
}

TEST_F(SupervisorRole, APlanThatTurnsUnreadableStopsEverything)
{
    sandbox_.write("supervisor/services.json",
                   R"({"x": "extra keys are fine", "services": {"g": {"label": "g", "service": "gate", "program": [")" +
                       sandbox_.path("bin/tillgrove").string() + R"("], "log": ")" +
                       sandbox_.path("logs/g.log").string() + R"("}}})");
    start_supervisor();
    ASSERT_TRUE(running_is({{"g", true}}));
    auto const gate = pids_of("gate");
    ASSERT_EQ(gate.size(), 1u);

    sandbox_.write("supervisor/services.json",
                   R"({"services": {"g": {"label": "g", "service": "gate", "program": []}}})");
    EXPECT_EQ(ended_within(15s), 0);
    EXPECT_EQ(sandbox_.read("supervisor/status.json"), StoppedStatus);
    EXPECT_FALSE(process_alive(gate[0]));
}

} // namespace
} // namespace tillgrove::services
