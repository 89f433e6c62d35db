// The main road without the window: from a signed-in computer with nothing running, the address
// set-up brings up the real engine, the real gate and a stand-in connector under the real supervisor,
// registers with the stand-in platform service and turns on the login item; then a phone pairs through
// the gate and reaches the engine with its key.
//
// Runs in the test session: the set-up stores its credentials in the session's keyring, where the gate
// the supervisor starts reads them. No other test uses these credential names in the shared session.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/secret_store.h"
#include "services/address_setup.h"
#include "services/service_manager.h"
#include "services/supervisor_files.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using test::wait_until;

// status 0 means no usable reply: curl could not run or its output had no status line.
struct Reply
{
    int status = 0;
    std::string body;
};

// One request with curl on loopback (no proxy): the status and body, or status 0.
Reply http(std::vector<std::string> args)
{
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    // -w appends a newline and the status code after the body, so output "{...}\n200" splits at
    // its last newline into body "{...}" and status 200.
    spec.args = {"-s", "--noproxy", "*", "--max-time", "150", "-w", "\n%{http_code}"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto run = platform::run_captured(spec);
    if (!run)
    {
        return {};
    }
    auto const cut = run->out.rfind('\n');
    if (cut == std::string::npos)
    {
        return {};
    }
    // atoi gives 0 when curl wrote no number after the newline.
    return Reply{std::atoi(run->out.c_str() + cut + 1), run->out.substr(0, cut)};
}

class AddressE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char const* install = std::getenv("TG_ENGINE_DIR");
        if (install == nullptr || *install == '\0')
        {
            GTEST_SKIP() << "TG_ENGINE_DIR is not set";
        }
        if (std::getenv("TG_IN_TEST_SESSION") == nullptr)
        {
            GTEST_SKIP() << "needs the test session's keyring (scripts/test-session.sh)";
        }
        // The data folder as an installation leaves it, with a connector that records how it was
        // started and stays up; the heartbeat's version probe is answered and not recorded.
        ASSERT_TRUE(test::lay_engine_install(install, sandbox_.path("data")));
        test::write_script(data("connector/cloudflared"),
                           "test \"$1\" = --version && echo 'cloudflared version 2026.1.0' && exit 0; "
                           "printf '%s\\n' \"$*\" > " +
                               sandbox_.path("connector.args").string() + "; printf %s \"$TUNNEL_TOKEN\" > " +
                               sandbox_.path("connector.token").string() + "; exec sleep 600");
        std::filesystem::create_directories(sandbox_.path("projects"));
        // Both ports are free loopback ports saved in the state before set-up, so set-up must use
        // them rather than pick its own.
        engine_port_ = test::free_loopback_port();
        gate_port_ = test::free_loopback_port();
        state_.engine_port = engine_port_;
        state_.gate_port = gate_port_;
        state_.projects_dir = sandbox_.path("projects");
        ASSERT_TRUE(core::save_state(state_, data("state.json")));

        // These three secrets are removed so the checks below only see values this set-up created;
        // the platform token is set because every platform request carries it.
        for (auto const* name : {"control-key", "engine-password", "tunnel-token"})
        {
            secrets_->remove(name);
        }
        ASSERT_TRUE(secrets_->set("platform-token", "ptok-1"));
    }

    void TearDown() override
    {
        // The supervisor runs detached; a stop request ends it and, with it, every service it started.
        auto const folder = supervisor_folder(core::DataDir{data("")});
        // services.json only exists once a supervisor was set up, so a failed set-up has nothing
        // to stop.
        if (std::filesystem::exists(folder / "services.json"))
        {
            (void)write_supervisor_request(folder, std::nullopt);
            // Waits until the status file shows a zero update time, or 20 seconds pass, before the
            // secrets are removed.
            wait_until([&] { return read_supervisor_status(folder).updated == 0; }, 20s);
        }
        for (auto const* name : {"control-key", "engine-password", "tunnel-token", "platform-token"})
        {
            secrets_->remove(name);
        }
    }

    std::filesystem::path data(std::string const& name) const { return sandbox_.path("data") / name; }

    test::Sandbox sandbox_;
    // Members are built in declaration order, so sandbox_ exists before these paths are taken, and
    // the variables are restored before the sandbox is removed.
    test::ScopedEnv home_{"HOME", sandbox_.path("home").string()};
    test::ScopedEnv config_{"XDG_CONFIG_HOME", sandbox_.path("config").string()};
    std::unique_ptr<platform::SecretStore> secrets_ = platform::make_system_secret_store();
    core::State state_;
    std::uint16_t engine_port_ = 0;
    std::uint16_t gate_port_ = 0;
};

TEST_F(AddressE2e, SetsUpTheAddressAndAPairedPhoneReachesTheEngine)
{
    // The first probe answers unreachable once, and later probes reachable, so set-up must test
    // from outside more than once before it succeeds.
    test::PlatformStandIn stand_in(nlohmann::json::parse(R"({"rules": [
        {"method": "POST", "path": "/api/computers", "status": 201,
         "json": {"id": "comp-7", "hostname": "desk-7.example.net", "tunnel_token": "tt-secret"}},
        {"method": "PATCH", "path": "/api/computers/comp-7", "status": 204},
        {"method": "GET", "path": "/api/computers/comp-7/probe", "times": 1, "json": {"reachable": false}},
        {"method": "GET", "path": "/api/computers/comp-7/probe", "json": {"reachable": true, "status": 200}}
    ]})"));
    auto platform_client = core::new_platform_client(stand_in.origin() + "/api");
    ASSERT_TRUE(platform_client);
    core::DataDir const dir{data("")};
    SupervisorServiceManager manager(supervisor_folder(dir), dir.root);
    SetupContext context{TG_BINARY,
                         200ms,
                         30s,
                         60s,
                         **platform_client,
                         engine_factory(),
                         manager,
                         *secrets_,
                         dir,
                         save_to_data_dir(dir)};
    std::vector<std::string> stages;
    auto address = test::run_async(
        set_up_address(context, state_, "Desk 7", [&](std::string const& stage) { stages.push_back(stage); }));
    // On failure the engine log is printed, since most set-up failures start there.
    ASSERT_TRUE(address) << address.error().sentence() << "\n" << sandbox_.read("data/logs/engine.log");
    EXPECT_EQ(*address, "desk-7.example.net");
    // Stages are reported in this exact order, one each.
    EXPECT_EQ(stages,
              (std::vector<std::string>{"Starting the engine",
                                        "Starting the helper",
                                        "Creating your address",
                                        "Starting the connector",
                                        "Testing from outside your network"}));

    auto const saved = core::load_state(data("state.json"));
    EXPECT_EQ(saved.engine_port, engine_port_);
    EXPECT_EQ(saved.gate_port, gate_port_);
    EXPECT_EQ(saved.computer_id, "comp-7");
    EXPECT_EQ(saved.hostname, "desk-7.example.net");
    // Only "address" is marked done by this set-up.
    EXPECT_EQ(saved.steps_done, std::vector<std::string>{"address"});

    EXPECT_EQ(secrets_->get("tunnel-token"), "tt-secret");
    auto const control_key = secrets_->get("control-key").value_or("");
    // The control key is 64 lowercase hex digits and the engine password 32 letters and digits.
    EXPECT_TRUE(std::regex_match(control_key, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(secrets_->get("engine-password").value_or(""), std::regex("[A-Za-z0-9]{32}")));

    // What the platform saw: exact bodies, with the token.
    auto const requests = stand_in.requests();
    // At least a register, a PATCH and two probes; later probes may follow, so only the first four
    // are checked.
    ASSERT_GE(requests.size(), 4u);
    // Headers are name and value pairs; the name must match exactly, and an absent header gives an
    // empty string.
    auto const header = [](nlohmann::json const& request, std::string const& name)
    {
        for (auto const& h : request["headers"])
        {
            if (h[0].get<std::string>() == name)
            {
                return h[1].get<std::string>();
            }
        }
        return std::string();
    };
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/computers");
    // Keys arrive sorted, with screen_port null, and app_port is the gate's port, not the
    // engine's.
    EXPECT_EQ(requests[0]["body"],
              R"({"app_port":)" + std::to_string(gate_port_) +
                  R"(,"arch":"x64","name":"Desk 7","os":"linux","screen_port":null})");
    EXPECT_EQ(header(requests[0], "authorization"), "Bearer ptok-1");
    EXPECT_EQ(requests[1]["method"], "PATCH");
    EXPECT_EQ(requests[1]["path"], "/api/computers/comp-7");
    EXPECT_EQ(requests[1]["body"], R"({"app_port":)" + std::to_string(gate_port_) + R"(,"screen_port":null})");
    EXPECT_EQ(requests[2]["path"], "/api/computers/comp-7/probe");
    EXPECT_EQ(requests[3]["path"], "/api/computers/comp-7/probe");
    EXPECT_EQ(header(requests[3], "authorization"), "Bearer ptok-1");

    // Both login items, and the supervisor running all three services.
    EXPECT_TRUE(std::filesystem::exists(sandbox_.path("config/autostart/tillgrove-services.desktop")));
    EXPECT_TRUE(std::filesystem::exists(sandbox_.path("config/autostart/tillgrove.desktop")));
    auto const folder = supervisor_folder(dir);
    // Three running services: engine, gate and connector.
    EXPECT_TRUE(wait_until([&] { return read_supervisor_status(folder).running.size() == 3; }, 20s))
        << sandbox_.read("data/supervisor/status.json");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(sandbox_.path("connector.token")); }, 20s));
    EXPECT_EQ(sandbox_.read("connector.token"), "tt-secret");
    // The token reaches the connector only through its environment, never its arguments.
    EXPECT_EQ(sandbox_.read("connector.args"), "tunnel --no-autoupdate run\n");

    // A phone pairs through the supervised gate and reaches the real engine with its key.
    auto const gate = "http://127.0.0.1:" + std::to_string(gate_port_);
    ASSERT_TRUE(wait_until([&] { return http({gate + "/__tillgrove/health"}).status == 200; }, 30s))
        << sandbox_.read("data/logs/gate.log");
    auto const control = "x-tillgrove-control: " + control_key;
    // Asking for a pairing code needs the control key header.
    auto code = http({"-X", "POST", "-H", control, gate + "/__tillgrove/control/code"});
    ASSERT_EQ(code.status, 200) << code.body;
    // The pair request stays open until the approval below, so it runs on another thread while
    // this one polls and approves.
    auto phone =
        std::async(std::launch::async,
                   [&]
                   {
                       return http({"-X",
                                    "POST",
                                    "--data-raw",
                                    R"({"code":")" + nlohmann::json::parse(code.body)["code"].get<std::string>() +
                                        R"(","name":"Pixel"})",
                                    gate + "/__tillgrove/pair"});
                   });
    std::string pending_id;
    ASSERT_TRUE(wait_until(
        [&]
        {
            auto status = http({"-H", control, gate + "/__tillgrove/control/status"});
            // Parsing without exceptions gives a discarded value on bad JSON, which counts as not
            // ready yet.
            auto pending = nlohmann::json::parse(status.body, nullptr, false);
            if (pending.is_discarded() || pending["pending"].empty())
            {
                return false;
            }
            pending_id = pending["pending"][0]["id"].get<std::string>();
            return true;
        },
        20s));
    // Approving the pending request answers 204 and releases the phone's waiting request.
    EXPECT_EQ(http({"-X",
                    "POST",
                    "-H",
                    control,
                    "--data-raw",
                    R"({"allow":true})",
                    gate + "/__tillgrove/control/pairing/" + pending_id})
                  .status,
              204);
    auto const paired = phone.get();
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto const key = nlohmann::json::parse(paired.body)["key"].get<std::string>();

    Reply user;
    EXPECT_TRUE(wait_until(
        [&]
        {
            // The phone's key goes through the gate to the engine; polling allows for the engine
            // still starting.
            user = http({"-H", "Authorization: Bearer " + key, gate + "/api/auth/user"});
            return user.status == 200;
        },
        60s))
        << user.status << " " << user.body << "\n"
        << sandbox_.read("data/logs/gate.log");
    // The reply must be the engine's user record, which contains "tillgrove".
    EXPECT_NE(user.body.find("tillgrove"), std::string::npos) << user.body;
}

} // namespace
} // namespace tillgrove::services
