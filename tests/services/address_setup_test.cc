// The address set-up sequence with fakes for the platform, the engine and the service manager; the
// credential store is in memory and the ports are real loopback ports.
#include <array>
#include <deque>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "services/address_setup.h"
#include "services/labels.h"
#include "services/local_ports.h"
#include "services/service_manager.h"
#include "support/fake_setup.h"
#include "support/own_network.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;
using core::PlatformError;
using core::PlatformErrorKind;
using test::FakeEngine;
using test::FakePlatform;
using test::FakeServices;

struct Fixture
{
    test::Sandbox sandbox;
    test::FakeSecretStore secrets;
    FakePlatform platform;
    FakeEngine engine;
    FakeServices services;
    std::vector<std::string> events;
    std::vector<std::uint16_t> engine_ports;

    Fixture() { secrets.entries["platform-token"] = "tok"; }

    SetupContext context()
    {
        return SetupContext{
            "/opt/tillgrove/tillgrove",
            10ms,
            200ms,
            1s,
            platform,
            [this](std::uint16_t port) -> base::Result<std::unique_ptr<EngineApi>>
            {
                engine_ports.push_back(port);
                auto e = std::make_unique<FakeEngine>(engine);
                return std::unique_ptr<EngineApi>(std::move(e));
            },
            services,
            secrets,
            core::DataDir{sandbox.root()},
            save_to_data_dir(core::DataDir{sandbox.root()}),
        };
    }

    base::Result<std::string, SetupError> run(core::State& state)
    {
        auto ctx = context();
        return test::run_async(
            set_up_address(ctx, state, "Desk", [this](std::string const& stage) { events.push_back(stage); }));
    }
};

std::vector<std::string> const AllStages{"Starting the engine",
                                         "Starting the helper",
                                         "Creating your address",
                                         "Starting the connector",
                                         "Testing from outside your network"};

TEST(AddressSetup, HappyPath)
{
    Fixture f;
    core::State state;
    state.engine_port = 45101; // stored ports are used without a check
    state.gate_port = 45110;
    state.projects_dir = "/home/u/code";
    auto address = f.run(state);
    ASSERT_TRUE(address) << address.error().sentence();
    EXPECT_EQ(*address, "abc.example.net");
    EXPECT_EQ(f.events, AllStages);

    EXPECT_EQ(state.computer_id, "c-1");
    EXPECT_EQ(state.hostname, "abc.example.net");
    EXPECT_EQ(state.steps_done, std::vector<std::string>{"address"});
    EXPECT_EQ(core::load_state(f.sandbox.path("state.json")), state);

    EXPECT_EQ(f.engine_ports, std::vector<std::uint16_t>{45101});
    auto const labels = service_labels();
    ASSERT_EQ(f.services.installed.size(), 3u);
    EXPECT_EQ(f.services.installed[0].label, labels.engine);
    EXPECT_EQ(f.services.installed[1].label, labels.gate);
    EXPECT_EQ(f.services.installed[2].label, labels.connector);
    EXPECT_EQ(f.services.installed[1].program,
              (std::vector<std::string>{"/opt/tillgrove/tillgrove", "run", "gate", f.sandbox.root().string()}));
    EXPECT_EQ(f.services.installed[2].log, f.sandbox.path("logs/connector.log"));
    EXPECT_TRUE(std::filesystem::is_directory(f.sandbox.path("logs")));
    EXPECT_EQ(f.services.login_item, std::filesystem::path("/opt/tillgrove/tillgrove"));

    EXPECT_EQ(f.platform.calls,
              (std::vector<std::string>{"register tok", "ports tok c-1 45110 null", "probe tok c-1"}));
    ASSERT_TRUE(f.platform.registered);
    EXPECT_EQ(f.platform.registered->name, "Desk");
    EXPECT_EQ(f.platform.registered->os, "linux");
    EXPECT_EQ(f.platform.registered->app_port, 45110);
    EXPECT_FALSE(f.platform.registered->screen_port);

    EXPECT_EQ(f.secrets.get("tunnel-token"), "tunnel-1");
    EXPECT_TRUE(std::regex_match(*f.secrets.get("control-key"), std::regex("[0-9a-f]{64}")));

    // A second run registers again, keeps the control key and records the step once.
    auto const key = f.secrets.get("control-key");
    f.platform.registration = core::Registration{"c-2", "new.example.net", "tunnel-2"};
    ASSERT_TRUE(f.run(state));
    EXPECT_EQ(f.secrets.get("control-key"), key);
    EXPECT_EQ(f.secrets.get("tunnel-token"), "tunnel-2");
    EXPECT_EQ(state.hostname, "new.example.net");
    EXPECT_EQ(state.steps_done, std::vector<std::string>{"address"});
}

TEST(AddressSetup, FailuresStopTheSequenceAndKeepWhatWasDone)
{
    struct Row
    {
        char const* name;
        std::function<void(Fixture&)> arrange;
        std::string sentence;
        std::size_t events;
        std::size_t installs;
        bool ports_saved;
        bool registered;
    };
    std::array const rows{
        Row{"no platform token",
            [](Fixture& f) { f.secrets.entries.erase("platform-token"); },
            "You're signed out. Sign in again.",
            0,
            0,
            false,
            false},
        Row{"engine never answers",
            [](Fixture& f) { f.engine.ready = false; },
            "The engine didn't start. Try again, or restart this computer if it keeps happening.",
            1,
            1,
            true,
            false},
        Row{"foreign engine account",
            [](Fixture& f) {
                f.engine.account = tl::unexpected(EngineError{EngineErrorKind::ForeignAccount, {}});
            },
            "This computer's engine already has an account Tillgrove doesn't know. Use \"Start over\" to reset it.",
            1,
            1,
            true,
            false},
        Row{"registration refused",
            [](Fixture& f) {
                f.platform.registration = tl::unexpected(PlatformError{PlatformErrorKind::AddressFailed, 0, "no room"});
            },
            "Couldn't create your address: no room",
            3,
            2,
            true,
            false},
        Row{"control key can't be stored",
            [](Fixture& f)
            {
                f.secrets.entries["engine-password"] = "x";
                f.secrets.fail_sets = base::Error{base::ErrorCode::Unavailable, platform::StoreUnavailable};
            },
            platform::StoreUnavailable,
            2,
            1,
            true,
            false},
        Row{"never reachable",
            [](Fixture& f) {
                f.platform.probes = {core::Probe{false, 530}};
            },
            "Your address was created but can't be reached yet. Check your internet connection and try again.",
            5,
            3,
            true,
            true},
        Row{"probe refused",
            [](Fixture& f)
            {
                f.platform.probes = {core::Probe{false, std::nullopt},
                                     tl::unexpected(PlatformError{PlatformErrorKind::SignedOut, 401, {}})};
            },
            "You're signed out. Sign in again.",
            5,
            3,
            true,
            true},
    };
    for (auto const& row : rows)
    {
        Fixture f;
        row.arrange(f);
        core::State state;
        auto r = f.run(state);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().sentence(), row.sentence) << row.name;
        EXPECT_EQ(f.events.size(), row.events) << row.name;
        EXPECT_EQ(f.services.installed.size(), row.installs) << row.name;
        EXPECT_EQ(state.engine_port.has_value(), row.ports_saved) << row.name;
        EXPECT_EQ(core::load_state(f.sandbox.path("state.json")).engine_port, state.engine_port) << row.name;
        EXPECT_EQ(state.hostname.has_value(), row.registered) << row.name;
        EXPECT_FALSE(core::has_step(state, "address")) << row.name;
        EXPECT_FALSE(f.services.login_item) << row.name;
    }
}

TEST(AddressSetup, ProbesUntilReachable)
{
    Fixture f;
    f.platform.probes = {core::Probe{false, std::nullopt}, core::Probe{false, std::nullopt}, core::Probe{true, 200}};
    core::State state;
    ASSERT_TRUE(f.run(state));
    EXPECT_EQ(std::count_if(f.platform.calls.begin(),
                            f.platform.calls.end(),
                            [](std::string const& c) { return c.starts_with("probe"); }),
              3);
}

// Takes the real fixed ports, in a network of its own.
TEST(AddressSetup, GatePortSkipsTakenPortsAndTheEnginePort)
{
    if (!test::in_own_network())
    {
        return;
    }
    net::io_context io;
    boost::system::error_code ec;
    net::ip::tcp::acceptor taken(io);
    taken.open(net::ip::tcp::v4());
    taken.bind({net::ip::address_v4::loopback(), GatePortFirst}, ec);
    ASSERT_FALSE(ec) << ec.message();
    taken.listen();

    Fixture f;
    core::State state;
    state.engine_port = GatePortFirst + 1;
    ASSERT_TRUE(f.run(state));
    EXPECT_EQ(state.gate_port, GatePortFirst + 2) << "3110 is taken and 3111 is the engine's";

    Fixture g;
    core::State fresh;
    fresh.engine_port = 45000;
    taken.close();
    ASSERT_TRUE(g.run(fresh));
    EXPECT_EQ(fresh.gate_port, GatePortFirst);
}

TEST(AddressSetup, ComputerName)
{
    {
        test::ScopedEnv env("COMPUTERNAME", "Büro");
        EXPECT_EQ(computer_name(), "Büro");
    }
    {
        test::ScopedEnv env("COMPUTERNAME", "");
        EXPECT_EQ(computer_name(), platform::host_name().empty() ? "My PC" : platform::host_name());
    }
    {
        test::ScopedEnv env("COMPUTERNAME", "\xff");
        EXPECT_NE(computer_name(), "\xff");
    }
}

TEST(AddressSetup, MergeTakesOnlyTheSetUpsFields)
{
    core::State live;
    live.email = "a@b.c";
    live.projects_dir = "/p";
    live.steps_done = {"sign-in", "projects"};
    live.engine_port = 1;
    core::State working;
    working.email = "stale@b.c";
    working.engine_port = 3101;
    working.gate_port = 3110;
    working.computer_id = "c";
    working.hostname = "h";
    working.steps_done = {"sign-in", "address"};
    merge_setup_fields(live, working);
    EXPECT_EQ(live.email, "a@b.c");
    EXPECT_EQ(live.projects_dir, std::filesystem::path("/p"));
    EXPECT_EQ(live.steps_done, (std::vector<std::string>{"sign-in", "projects", "address"}));
    EXPECT_EQ(live.engine_port, 3101);
    EXPECT_EQ(live.gate_port, 3110);
    EXPECT_EQ(live.computer_id, "c");
    EXPECT_EQ(live.hostname, "h");
}

} // namespace
} // namespace tillgrove::services
