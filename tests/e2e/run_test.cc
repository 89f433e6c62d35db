// The `run` role and role choice of the real binary.
#include <array>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove
{
namespace
{

using namespace std::chrono_literals;

// If the binary cannot be started, this records a test failure and returns an empty CapturedRun,
// so callers can still read its fields.
platform::CapturedRun run_binary(std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {})
{
    platform::ProcessSpec spec;
    spec.program = TG_BINARY;
    spec.args = std::move(args);
    spec.env = std::move(env);
    auto run = platform::run_captured(spec);
    EXPECT_TRUE(run) << run.error().message;
    return run ? *run : platform::CapturedRun{};
}

// Declared here so RoleWordsAndServiceNames can use it before its definition.
platform::CapturedRun run_in_session(std::string const& script);

TEST(RunRole, RoleWordsAndServiceNames)
{
    test::Sandbox sandbox;
    auto const data = sandbox.root().string();
    // The expected message contains the binary path and this sandbox's data folder, so it is built
    // per test run.
    std::string const NoDisplay =
        "error while running Tillgrove: the setup window needs a graphical session, and there "
        "is none here (DISPLAY is not set). The background services run without one: " +
        std::string(TG_BINARY) + " run supervisor " + data + "\n";
    struct Row
    {
        char const* name;
        std::vector<std::string> args;
        int code;
        std::string err_start;
    };
    // Code 2 with "Unknown service" covers any word after run that names no service, including
    // none at all. Code 101 with the display message covers arguments that are not role words,
    // which fall through to the window role.
    std::array<Row, 7> const rows{{
        {"run alone", {"run"}, 2, "Unknown service: \n"},
        {"a capitalised service", {"run", "Engine", data}, 2, "Unknown service: Engine\n"},
        {"an empty service", {"run", "", data}, 2, "Unknown service: \n"},
        {"words after the data folder are ignored", {"run", "viewer", data, "x", "y"}, 2, "Unknown service: viewer\n"},
        // The window role, here without a display to open.
        {"RUN is no role word", {"RUN", "engine"}, 101, NoDisplay},
        {"Uninstall is no role word", {"Uninstall"}, 101, NoDisplay},
        {"--background starts the window", {"--background"}, 101, NoDisplay},
    }};
    for (auto const& row : rows)
    {
        // DISPLAY and WAYLAND_DISPLAY are set empty so the window role finds no graphical session.
        // stderr is only checked by prefix, while stdout must stay empty.
        auto const run = run_binary(row.args, {{"TILLGROVE_DATA_DIR", data}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        EXPECT_EQ(run.status.exit_code(), row.code) << row.name;
        EXPECT_TRUE(run.err.starts_with(row.err_start)) << row.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << row.name;
    }
    // A state.json that does not parse stops nothing.
    sandbox.write("state.json", "{");
    // With a state.json that cannot be parsed, the service-name check still runs first and reports
    // the same error.
    EXPECT_EQ(run_binary({"run", "Engine", data}).err, "Unknown service: Engine\n");
    // Uninstall ends with 0 whatever happens; further words are ignored. It deletes credentials, so it
    // runs in a session of its own.
    auto const uninstall =
        run_in_session("TILLGROVE_DATA_DIR='" + data + "' \"$TG_BINARY\" uninstall --now; echo \"code=$?\"");
    EXPECT_NE(uninstall.out.find("code=0\n"), std::string::npos) << uninstall.out << uninstall.err;
}

// Runs a shell script in a private test session of its own (D-Bus, keyring, HOME), so the credential
// "tunnel-token" of one test is never seen by another.
platform::CapturedRun run_in_session(std::string const& script)
{
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh", "sh", "-c", script};
    // Unlike start_session, this waits for the script and captures its output, and it sets only
    // the two session variables.
    spec.env = {{"TG_IN_TEST_SESSION", ""}, {"TG_BINARY", TG_BINARY}};
    auto run = platform::run_captured(spec);
    EXPECT_TRUE(run) << run.error().message;
    return run ? *run : platform::CapturedRun{};
}

class ConnectorRun : public ::testing::Test
{
  protected:
    ConnectorRun()
    {
        // The stub prints its arguments and TUNNEL_TOKEN. The "-" expansion prints "unset" only
        // when the variable is absent, not when it is empty. It then exits 7, so the test can see
        // run pass the child's code through.
        test::write_script(sandbox_.path("connector/cloudflared"),
                           "echo \"$@\"; echo \"tok=${TUNNEL_TOKEN-unset}\"; exit 7");
    }

    test::Sandbox sandbox_;
    std::string const data_ = sandbox_.root().string();
};

TEST_F(ConnectorRun, PassesTheTokenOnlyWhenItExistsAndEndsWithTheChildsCode)
{
    auto const store = std::string("printf %s 's3cr3t two' | secret-tool store --label=x service "
                                   "com.fennawick.tillgrove.desktop username tunnel-token; ");
    auto const clear = std::string("secret-tool clear service com.fennawick.tillgrove.desktop username tunnel-token; ");
    auto const run_it = "\"$TG_BINARY\" run connector '" + data_ + "'; echo \"code=$?\"; ";
    // Connector runs four times: before a token is stored, after storing one, after clearing it,
    // and with the folder taken from TILLGROVE_DATA_DIR instead of an argument.
    auto run = run_in_session(run_it + store + run_it + clear + run_it + "TILLGROVE_DATA_DIR='" + data_ +
                              "' \"$TG_BINARY\" run connector; echo \"code=$?\"");
    // The token never shows on the command line; without a data folder argument the folder comes from
    // TILLGROVE_DATA_DIR.
    EXPECT_EQ(run.out,
              "tunnel --no-autoupdate run\ntok=unset\ncode=7\n"
              "tunnel --no-autoupdate run\ntok=s3cr3t two\ncode=7\n"
              "tunnel --no-autoupdate run\ntok=unset\ncode=7\n"
              "tunnel --no-autoupdate run\ntok=unset\ncode=7\n")
        << run.err;
}

TEST_F(ConnectorRun, FailuresAndSignals)
{
    test::write_script(sandbox_.path("connector/cloudflared"), "kill -SEGV $$");
    auto run = run_binary({"run", "connector", data_});
    // A child killed by signal N yields 128 + N, the shell convention; for SIGSEGV on Linux that
    // is 139.
    EXPECT_EQ(run.status.exit_code(), 128 + SIGSEGV);

    // With the connector file gone, starting fails, and run reports the errno text with code 1.
    std::filesystem::remove(sandbox_.path("connector/cloudflared"));
    run = run_binary({"run", "connector", data_});
    EXPECT_EQ(run.status.exit_code(), 1);
    EXPECT_EQ(run.err, "Couldn't start connector: No such file or directory\n");

    // A relative data folder stays relative to the working folder.
    test::write_script(sandbox_.path("connector/cloudflared"), "exit 3");
    platform::ProcessSpec spec;
    spec.program = TG_BINARY;
    spec.args = {"run", "connector", "."};
    // "." resolves against working_dir, so the stub under sandbox/connector is found and its exit
    // code 3 comes back.
    spec.working_dir = sandbox_.root();
    auto relative = platform::run_captured(spec);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->status.exit_code(), 3);
}

TEST_F(ConnectorRun, KillingRunLeavesItsChildRunning)
{
    test::write_script(sandbox_.path("connector/cloudflared"),
                       "echo $$ > " + sandbox_.path("pid").string() + "; exec sleep 300");
    platform::ProcessSpec spec;
    spec.program = TG_BINARY;
    spec.args = {"run", "connector", data_};
    spec.out = platform::Stdio::null();
    auto run = platform::make_process_api()->start(spec);
    ASSERT_TRUE(run);
    // The pid file holds one pid once the stub has started, and that pid is the sleep it execs
    // into.
    ASSERT_TRUE(test::wait_until([&] { return test::read_pids(sandbox_.path("pid")).size() == 1; }, 5s));
    int const child = test::read_pids(sandbox_.path("pid"))[0];

    (*run)->kill();
    ASSERT_TRUE((*run)->wait());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(test::process_alive(child));
    ::kill(child, SIGKILL);
}

} // namespace
} // namespace tillgrove
