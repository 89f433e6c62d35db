// The real engine and the real gate, started by `run engine` and by the supervisor. Each test runs the
// binary inside a private session of its own (D-Bus, keyring, HOME), so credentials never meet.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "services/supervisor_files.h"
#include "support/child_process.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using test::wait_until;

// GET on 127.0.0.1: the status code and body, or none when nothing answers.
std::optional<std::pair<int, std::string>> get(int port, std::string const& path)
{
    // curl's -w format appends a newline and the HTTP status code after the body, so the last line
    // of output is always the code. --noproxy "*" stops a proxy setting in the environment from
    // rerouting the loopback request, and --max-time limits each probe to 3 seconds.
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-s",
                 "--noproxy",
                 "*",
                 "--max-time",
                 "3",
                 "-w",
                 "\n%{http_code}",
                 "http://127.0.0.1:" + std::to_string(port) + path};
    auto run = platform::run_captured(spec);
    // A refused connection or a timeout makes curl exit non-zero, and that case becomes nullopt
    // rather than a status code.
    if (!run || run->status.exit_code() != 0)
    {
        return std::nullopt;
    }
    // rfind finds the newline added by -w, not any newline inside the body, so multi-line bodies
    // still split correctly; e.g. output "{\"a\":1}\n200" gives code 200 and body {"a":1}.
    auto const cut = run->out.rfind('\n');
    return std::make_pair(std::stoi(run->out.substr(cut + 1)), run->out.substr(0, cut));
}

// The local addresses listening on the port.
std::vector<std::string> listeners(int port)
{
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/ss";
    // -l lists listening sockets, -t limits them to TCP, -n keeps addresses numeric and -H drops
    // the header, so each output line is one listener filtered to the given local port.
    spec.args = {"-ltnH", "sport = :" + std::to_string(port)};
    auto run = platform::run_captured(spec);
    std::vector<std::string> out;
    // If ss cannot be run, the list is empty, and the loopback test then fails its comparison.
    if (!run)
    {
        return out;
    }
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        std::string state, recv, send, local;
        words >> state >> recv >> send >> local;
        out.push_back(local);
    }
    return out;
}

class RealServices : public ::testing::Test
{
  protected:
    // Lays out an engine install inside the sandbox, then writes a state.json naming two free
    // loopback ports and a projects folder, all before any test starts the binary.
    void SetUp() override
    {
        auto const install = test::RealEngine::install_dir();
        if (!install)
        {
            // When SetUp skips the test, TearDown still runs with session_ null and projects_
            // empty, and it checks both.
            GTEST_SKIP() << "TG_ENGINE_DIR is not set";
        }
        ASSERT_TRUE(test::lay_engine_install(*install, sandbox_.root()));
        // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable. The
        // folder lies outside the sandbox, so TearDown removes it explicitly.
        std::string pattern = "/var/tmp/tg-projects.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        projects_ = pattern;
        engine_port_ = test::free_loopback_port();
        gate_port_ = test::free_loopback_port();
        sandbox_.write("state.json",
                       "{\"engine_port\": " + std::to_string(engine_port_) + ", \"gate_port\": " +
                           std::to_string(gate_port_) + ", \"projects_dir\": \"" + projects_.string() + "\"}");
    }

    // The session is killed and reaped first. Then each pid the connector stub recorded is killed,
    // because those pids belong to the sleep that the stub execs into.
    void TearDown() override
    {
        if (session_)
        {
            session_->kill();
            (void)session_->wait();
        }
        for (int pid : test::read_pids(sandbox_.path("connector.pids")))
        {
            ::kill(pid, SIGKILL);
        }
        std::error_code ec;
        if (!projects_.empty())
        {
            std::filesystem::remove_all(projects_, ec);
        }
    }

    // Runs the script in a private test session, in a process group of its own.
    void start_session(std::string const& script)
    {
        platform::ProcessSpec spec;
        spec.program = "/bin/bash";
        // The session script receives a command to run inside the private session, here a shell
        // running the test's script.
        spec.args = {std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh", "sh", "-c", script};
        // TMPDIR points into the sandbox, so the session's temporary files sit alongside the test
        // data. TILLGROVE_API points at a loopback address.
        spec.env = {{"TG_IN_TEST_SESSION", ""},
                    {"TG_BINARY", TG_BINARY},
                    {"TILLGROVE_API", "http://127.0.0.1:9/api"},
                    {"TMPDIR", sandbox_.root().string()}};
        spec.in = platform::Stdio::null();
        spec.out = platform::Stdio::append(sandbox_.path("session.log"));
        spec.err = platform::Stdio::append(sandbox_.path("session.log"));
        spec.own_group = true;
        auto child = platform::make_process_api()->start(spec);
        ASSERT_TRUE(child) << child.error().message;
        session_ = std::move(*child);
    }

    // Polls until the auth status endpoint answers 200 with needsSetup true, which is what a fresh
    // sandbox data folder is expected to report, or until limit runs out.
    bool engine_answers(std::chrono::seconds limit)
    {
        return wait_until(
            [&]
            {
                auto answer = get(engine_port_, "/api/auth/status");
                return answer && answer->first == 200 &&
                       answer->second.find("\"needsSetup\":true") != std::string::npos;
            },
            limit);
    }

    test::Sandbox sandbox_;
    std::filesystem::path projects_;
    int engine_port_ = 0;
    int gate_port_ = 0;
    // Stays null until start_session runs; the supervisor test resets it once the process has been
    // reaped.
    std::unique_ptr<platform::ChildProcess> session_;
};

TEST_F(RealServices, RunEngineServesOnLoopbackOnly)
{
    // The data folder is quoted with single quotes for the shell, so the path must not contain a
    // single quote. exec makes the session's command the binary itself.
    start_session("TILLGROVE_DATA_DIR='" + sandbox_.root().string() + "' exec \"$TG_BINARY\" run engine");
    ASSERT_TRUE(engine_answers(60s)) << sandbox_.read("session.log");
    EXPECT_EQ(listeners(engine_port_), std::vector<std::string>{"127.0.0.1:" + std::to_string(engine_port_)});
    EXPECT_TRUE(std::filesystem::exists(sandbox_.path("engine/auth.db")));
}

TEST_F(RealServices, TheSupervisorRunsTheGateTheEngineAndTheConnector)
{
    auto const data = sandbox_.root().string();
    // The stub appends its pid and then execs sleep, so it keeps running like a real connector and
    // TearDown can kill it by that pid.
    test::write_script(sandbox_.path("connector/cloudflared"),
                       "echo $$ >> " + sandbox_.path("connector.pids").string() + "; exec sleep 300");
    Plan plan;
    // Each service runs as the binary with run, the service name and the data folder, and logs to
    // logs/<service>.log. The plan is written to the supervisor folder before the supervisor
    // starts.
    for (auto const* service : {"engine", "gate", "connector"})
    {
        auto const label = std::string("com.fennawick.tillgrove.") + service;
        plan.services[label] = ServiceSpec{
            label, service, {TG_BINARY, "run", service, data}, sandbox_.path("logs") / (std::string(service) + ".log")};
    }
    ASSERT_TRUE(write_plan(plan, supervisor_folder(core::DataDir{sandbox_.root(), false})));

    // Inside the session's own keyring, both control-key and engine-password are stored with the
    // same 64-character value, and then the shell execs the supervisor.
    start_session("for name in control-key engine-password; do printf %s "
                  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                  " | secret-tool store --label=x service com.fennawick.tillgrove.desktop username $name; done; "
                  "exec \"$TG_BINARY\" run supervisor '" +
                  data + "'");
    auto const folder = supervisor_folder(core::DataDir{sandbox_.root(), false});
    EXPECT_TRUE(wait_until(
        [&]
        {
            // status.json must list exactly these three labels, each marked running, within 10
            // seconds.
            return read_supervisor_status(folder).running ==
                   std::map<std::string, bool>{{"com.fennawick.tillgrove.connector", true},
                                               {"com.fennawick.tillgrove.engine", true},
                                               {"com.fennawick.tillgrove.gate", true}};
        },
        10s))
        << sandbox_.read("supervisor/status.json");
    EXPECT_TRUE(engine_answers(60s)) << sandbox_.read("logs/engine.log");
    EXPECT_TRUE(wait_until(
        [&]
        {
            auto answer = get(gate_port_, "/__tillgrove/health");
            return answer && answer->first == 200;
        },
        10s))
        << sandbox_.read("logs/gate.log");
    // Still running after the engine's start-up time: nothing crash-looped.
    auto const status = read_supervisor_status(folder);
    // Checked again after the engine and the gate have answered, so a service that started and
    // then crashed is caught.
    EXPECT_EQ(status.running.size(), 3u);
    for (auto const& [label, running] : status.running)
    {
        EXPECT_TRUE(running) << label << "\n" << sandbox_.read("logs/gate.log");
    }

    // A request with no value asks the supervisor to stop. Because the session exec'd the
    // supervisor, the session's exit status is the supervisor's.
    ASSERT_TRUE(write_supervisor_request(folder, std::nullopt));
    std::optional<platform::ExitStatus> ended;
    EXPECT_TRUE(wait_until(
        [&]
        {
            // try_wait succeeds with an empty inner value while the process is still running; a
            // filled inner value is the exit status.
            auto state = session_->try_wait();
            if (state && *state)
            {
                ended = **state;
            }
            return ended.has_value();
        },
        10s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code(), 0);
    // Resetting session_ keeps TearDown from killing a process that has already been reaped.
    session_.reset();
    // Both ports must stop answering within 3 seconds, which shows the supervisor took its
    // services down as it stopped.
    EXPECT_TRUE(wait_until(
        [&] { return !get(engine_port_, "/api/auth/status") && !get(gate_port_, "/__tillgrove/health"); }, 3s));
}

} // namespace
} // namespace tillgrove::services
