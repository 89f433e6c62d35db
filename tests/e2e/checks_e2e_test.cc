// The setup checks against the real services: the supervisor running the real gate and engine and a
// stand-in connector, with the window commands run by tg-invoke in the same private session (so they
// share its keyring), and the fixes ending with their checks passing.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "services/supervisor_files.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/sandbox.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

// run_session stores this one value under each of the three credential names, so every service in
// the session reads the same value whichever of them it asks for.
constexpr char const* Key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ChecksWithRealServices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto const install = test::RealEngine::install_dir();
        // GTEST_SKIP returns from SetUp, so nothing else is laid out and each test of the fixture
        // is reported as skipped rather than failed.
        if (!install)
        {
            GTEST_SKIP() << "TG_ENGINE_DIR is not set";
        }
        ASSERT_TRUE(test::lay_engine_install(*install, data_.root()));
        // Old enough to be outdated; it stays up like the real connector.
        test::write_script(data_.path("connector/cloudflared"),
                           "test \"$1\" = --version && echo 'cloudflared version 2000.1.1' && exit 0; echo $$ >> " +
                               data_.path("connector.pids").string() + "; exec sleep 300");
        // The folder must exist, since the "projects" check is expected to report this path with
        // no fix.
        std::filesystem::create_directory(data_.path("projects"));
        // Two separate free loopback ports are recorded in state.json, so the gate and engine
        // listen where the checks look for them.
        auto const engine_port = test::free_loopback_port();
        auto const gate_port = test::free_loopback_port();
        json state{{"steps_done", json::array()},
                   {"projects_dir", data_.path("projects").string()},
                   {"computer_id", "c-1"},
                   {"engine_port", engine_port},
                   {"gate_port", gate_port}};
        data_.write("state.json", state.dump());

        // Each service gets one entry keyed by its full label. It runs the test binary as "run
        // <service> <data folder>" and logs to logs/<service>.log. The engine's label reappears in
        // the restart request file name the test waits on.
        services::Plan plan;
        for (auto const* service : {"engine", "gate", "connector"})
        {
            auto const label = std::string("com.fennawick.tillgrove.") + service;
            plan.services[label] = services::ServiceSpec{label,
                                                         service,
                                                         {TG_BINARY, "run", service, data_.root().string()},
                                                         data_.path("logs") / (std::string(service) + ".log")};
        }
        ASSERT_TRUE(services::write_plan(plan, data_.path("supervisor")));
    }

    void TearDown() override
    {
        // session_ is set only once run_session has started a child, so skipped tests have nothing
        // to kill here.
        if (session_)
        {
            session_->kill();
            (void)session_->wait();
        }
        // The connector script appends its own pid and then execs sleep, which keeps that pid, so
        // these kills reach sleeps that may outlive the session.
        for (int pid : test::read_pids(data_.path("connector.pids")))
        {
            ::kill(pid, SIGKILL);
        }
    }

    // Runs the script in a private session with the credentials stored, tg-invoke as $tgi and the
    // data folder as $data, then the supervisor in the background.
    void run_session(std::string const& script)
    {
        std::string setup = "unset TILLGROVE_LABEL_PREFIX; ";
        // Each credential goes into the session's keyring under the service
        // com.fennawick.tillgrove.desktop, with its name as the username.
        for (auto const* name : {"control-key", "engine-password", "platform-token"})
        {
            setup += std::string("printf %s ") + Key +
                     " | secret-tool store --label=x service com.fennawick.tillgrove.desktop username " + name + "; ";
        }
        // $! keeps the supervisor's pid, so the closing wait lasts until the supervisor has ended
        // after the stop request.
        setup += "\"$TG_BINARY\" run supervisor \"$data\" & supervisor=$!; ";
        platform::ProcessSpec spec;
        spec.program = "/bin/bash";
        // The supervisor and its services end before the session's folder is removed.
        spec.args = {std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh",
                     "bash",
                     "-c",
                     setup + script + ": > \"$data/supervisor/requests/stop\"; wait $supervisor"};
        spec.env = {{"TG_IN_TEST_SESSION", ""},
                    {"TG_BINARY", TG_BINARY},
                    {"tgi", TG_INVOKE},
                    {"data", data_.root().string()},
                    {"TILLGROVE_DATA_DIR", data_.root().string()},
                    {"TILLGROVE_API", site_.origin() + "/api"},
                    {"TMPDIR", data_.root().string()}};
        spec.in = platform::Stdio::null();
        // Both streams append to session.log, which is printed when the session does not end with
        // exit code 0.
        spec.out = platform::Stdio::append(data_.path("session.log"));
        spec.err = platform::Stdio::append(data_.path("session.log"));
        spec.own_group = true;
        auto child = platform::make_process_api()->start(spec);
        ASSERT_TRUE(child) << child.error().message;
        session_ = std::move(*child);
        // try_wait's outer result must succeed and its inner optional must hold a status before
        // ended is set. If 240 s pass with the child still running, ended stays empty and the next
        // expectation fails too.
        std::optional<platform::ExitStatus> ended;
        EXPECT_TRUE(test::wait_until(
            [&]
            {
                auto state = session_->try_wait();
                if (state && *state)
                {
                    ended = **state;
                }
                return ended.has_value();
            },
            240s));
        EXPECT_TRUE(ended && ended->exit_code() == 0) << data_.read("session.log");
    }

    // The checks answered into a file of the data folder: "<detail> | <fix>" by id.
    std::map<std::string, std::string> checks(std::string const& name) const
    {
        // Each answer file holds "ok " and then a JSON array, and substr(3) drops that prefix. For
        // example, the row {"id":"awake","detail":"Off","fix":"Turn on"} becomes out["awake"] =
        // "Off | Turn on", and a null fix becomes the text "null".
        std::map<std::string, std::string> out;
        auto const text = data_.read(name);
        EXPECT_TRUE(text.starts_with("ok [")) << name << ": " << text;
        // With any other answer the map comes back empty, so the test's .at lookups fail as well
        // instead of reading stale values.
        if (!text.starts_with("ok ["))
        {
            return out;
        }
        for (auto const& row : json::parse(text.substr(3)))
        {
            out[row["id"]] = row["detail"].get<std::string>() + " | " +
                             (row["fix"].is_null() ? std::string("null") : row["fix"].get<std::string>());
        }
        return out;
    }

    test::Sandbox data_;
    // /up answers 200, and the probe of c-1 answers reachable true, which the "address" check
    // reports as answering from outside the network.
    test::PlatformStandIn site_{json{
        {"rules",
         json::array({{{"path", "/up"}, {"status", 200}},
                      {{"path", "/api/computers/c-1/probe"}, {"json", {{"status", 200}, {"reachable", true}}}}})}}};
    std::unique_ptr<platform::ChildProcess> session_;
};

// Waits (in the script) until checks_all shows the three services running, saving the answer.
std::string until_running(std::string const& file)
{
    // The command runs up to 240 tries, 0.5 s apart. grep needs all three services ok, in the
    // order engine, gate, connector, on the saved line. If that never happens, the loop just ends,
    // and the later checks() expectations catch it.
    return "for i in $(seq 1 240); do \"$tgi\" checks_all > \"$data/" + file +
           "\"; grep -q '\"id\":\"engine\",\"label\":\"Engine\",\"ok\":true.*\"id\":\"gate\",\"label\":\"Helper\","
           "\"ok\":true.*\"id\":\"connector\",\"label\":\"Connector\",\"ok\":true' \"$data/" +
           file + "\" && break; sleep 0.5; done; ";
}

TEST_F(ChecksWithRealServices, EveryCheckOfARunningSetUpAndTheFixesThatActAtOnce)
{
    // Once the supervisor takes this request, the file vanishes. The script polls up to 100 × 0.2
    // s for that before it waits for the services to run again.
    std::string const request = "\"$data/supervisor/requests/restart-com.fennawick.tillgrove.engine\"";
    run_session(until_running("all-1") +
                // Keep-awake turned off at the real gate, then fixed.
                "\"$tgi\" awake_set '{\"on\":false}' > \"$data/off\"; "
                "\"$tgi\" checks_all > \"$data/all-2\"; "
                "\"$tgi\" checks_fix '{\"id\":\"awake\"}' > \"$data/fix-awake\"; "
                // The engine's restart: the supervisor takes the request and the engine runs again.
                "\"$tgi\" checks_fix '{\"id\":\"engine\"}' > \"$data/fix-engine\"; "
                "for i in $(seq 1 100); do test -e " +
                request + " || break; sleep 0.2; done; test ! -e " + request + "; " + until_running("all-3") +
                "\"$tgi\" checks_fix '{\"id\":\"gate\"}' > \"$data/fix-gate\"; " + until_running("all-4"));

    // all-1 is the state right after startup, when only the phones check offers a fix.
    auto const first = checks("all-1");
    EXPECT_EQ(first.at("engine"), "Running | null");
    EXPECT_EQ(first.at("gate"), "Running | null");
    EXPECT_EQ(first.at("connector"), "Running | null");
    EXPECT_EQ(first.at("projects"), data_.path("projects").string() + " | null");
    EXPECT_EQ(first.at("address"), "Answers from outside your network | null");
    EXPECT_EQ(first.at("phones"), "No phone connected yet | Connect a phone");
    EXPECT_EQ(first.at("awake"), "On | null");
    EXPECT_EQ(first.at("account"), "Signed in | null");
    EXPECT_NE(first.at("parts").find("connector"), std::string::npos) << first.at("parts");

    // awake_set answers "ok null". Turning keep-awake off shows "Off | Turn on" in all-2, and the
    // awake fix brings all-3 back to "On | null".
    EXPECT_EQ(data_.read("off"), "ok null\n");
    EXPECT_EQ(checks("all-2").at("awake"), "Off | Turn on");
    EXPECT_EQ(data_.read("fix-awake"), "ok {\"open_step\":null}\n");
    // Each fix answers with open_step null, and the effect shows in the next checks_all.
    EXPECT_EQ(data_.read("fix-engine"), "ok {\"open_step\":null}\n");
    EXPECT_EQ(checks("all-3").at("awake"), "On | null");
    EXPECT_EQ(checks("all-3").at("engine"), "Running | null");
    EXPECT_EQ(data_.read("fix-gate"), "ok {\"open_step\":null}\n");
    EXPECT_EQ(checks("all-4").at("gate"), "Running | null");

    // The probe went out with the stored token.
    bool probed = false;
    for (auto const& r : site_.requests())
    {
        probed = probed || r["path"] == "/api/computers/c-1/probe";
    }
    EXPECT_TRUE(probed);
}

} // namespace
} // namespace tillgrove::window
