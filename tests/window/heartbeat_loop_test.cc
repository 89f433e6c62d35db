// The heartbeat loop's parts check: it runs before the first refresh and stores what it found; its tray
// refreshes ask the gate through the one client the loop keeps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.h"
#include "support/platform_stand_in.h"
#include "support/window_app.h"
#include "window/heartbeat_loop.h"
#include "window/tray_refresh.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;

// Installed parts that answer their version probes like the real ones.
void install_parts(test::Sandbox const& sandbox)
{
    // Each program is a shell script that prints a version line when run, so the parts check can
    // probe it as it would the real program; the versions printed match those in manifest().
    sandbox.write("runtime/node/bin/node", "#!/bin/sh\necho v22.1.0\n");
    sandbox.write("connector/cloudflared", "#!/bin/sh\necho 'cloudflared version 2026.1.1 (built today)'\n");
    for (auto const* program : {"runtime/node/bin/node", "connector/cloudflared"})
    {
        // Without the execute bit the probe could not run these scripts at all.
        fs::permissions(sandbox.path(program), fs::perms::owner_all);
    }
    // The engine and viewer are not run; their versions are read from their package.json files.
    sandbox.write("engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"version":"1.37.3"})");
    sandbox.write("engine/node_modules/@novnc/novnc/package.json", R"({"version":"1.7.0"})");
}

// The expected parts; only the engine version varies, so "1.37.3" matches what install_parts wrote
// and any other value is a mismatch.
services::Parts manifest(std::string const& engine_version)
{
    services::Parts parts;
    parts.node.version = "v22.1.0";
    parts.connector.version = "2026.1.1";
    parts.engine = {"@cloudcli-ai/cloudcli", engine_version};
    parts.viewer = {"@novnc/novnc", "1.7.0"};
    return parts;
}

TEST(HeartbeatLoop, ThePartsCheckComesBeforeTheFirstRefresh)
{
    // before is stored in parts_current ahead of the loop and after is the value the first refresh
    // must see; in each row they differ, so a pass shows that the check wrote its own result.
    struct Row
    {
        char const* name;
        std::function<services::Parts()> manifest;
        bool before;
        bool after;
    };
    // The third row expects a check that throws to leave parts_current true, not false.
    std::vector<Row> const rows = {
        {"every part current", [] { return manifest("1.37.3"); }, false, true},
        {"one part at another version", [] { return manifest("1.38.0"); }, true, false},
        {"a check that fails to finish", []() -> services::Parts { throw std::runtime_error("broken"); }, false, true},
    };
    for (auto const& row : rows)
    {
        test::WindowApp w;
        install_parts(w.sandbox);
        w.app.parts_manifest = row.manifest;
        w.app.parts_current.store(row.before);
        std::optional<bool> seen;
        // The stub records parts_current and stops the context, so only the first cycle runs.
        w.app.refresh_tray = [&](TaskGateClient*) -> boost::asio::awaitable<void>
        {
            seen = w.app.parts_current.load();
            w.io.stop();
            co_return;
        };
        core::spawn_reported(w.io, heartbeat_loop(w.app), "heartbeat");
        w.io.run();
        // seen stays empty if no refresh ran, and an empty optional never equals a bool, so that
        // case fails too.
        EXPECT_EQ(seen, row.after) << row.name;
    }
}

TEST(HeartbeatLoop, ThePartsCheckRunsOnTheFirstCycleAndEveryTwelfthAfterIt)
{
    test::WindowApp w;
    install_parts(w.sandbox);
    std::atomic<int> checks = 0;
    w.app.parts_manifest = [&]
    {
        ++checks;
        return manifest("1.37.3");
    };
    std::vector<int> checks_at_refresh;
    w.app.refresh_tray = [&](TaskGateClient*) -> boost::asio::awaitable<void>
    {
        checks_at_refresh.push_back(checks.load());
        if (checks_at_refresh.size() == 25)
        {
            w.io.stop();
        }
        co_return;
    };
    // A 1 ms interval makes 25 cycles quick; the check is counted before the refresh of the cycle
    // that runs it.
    core::spawn_reported(w.io, heartbeat_loop(w.app, std::chrono::milliseconds(1)), "heartbeat");
    w.io.run();

    constexpr int Cycles = 25;
    std::vector<int> expected;
    expected.reserve(Cycles);
    for (int cycle = 0; cycle < Cycles; ++cycle)
    {
        // Cycles 0 to 11 give 1, 12 to 23 give 2 and 24 gives 3, so checks are expected at cycles
        // 0, 12 and 24.
        expected.push_back(cycle / 12 + 1);
    }
    EXPECT_EQ(checks_at_refresh, expected);
}

TEST(HeartbeatLoop, APartsProgramIsAskedItsVersionAgainOnlyOnceItsFileChanged)
{
    test::WindowApp w;
    install_parts(w.sandbox);
    auto const started = w.sandbox.path("node-started");
    // Each run of this node script appends one line to node-started, so that file counts the
    // version probes.
    auto node_answering = [&](char const* version)
    {
        w.sandbox.write("runtime/node/bin/node",
                        "#!/bin/sh\necho x >> '" + started.string() + "'\necho " + version + "\n");
        fs::permissions(w.sandbox.path("runtime/node/bin/node"), fs::perms::owner_all);
    };
    node_answering("v22.1.0");
    w.app.parts_manifest = []
    {
        return manifest("1.37.3");
    };
    std::vector<bool> current_at_check;
    std::uint64_t cycles = 0;
    w.app.refresh_tray = [&](TaskGateClient*) -> boost::asio::awaitable<void>
    {
        // With N as PartsCheckEvery, the check cycles are 0, N and 2N; the check runs before that
        // cycle's refresh, so the value read here is the fresh one.
        if (cycles % PartsCheckEvery == 0)
        {
            current_at_check.push_back(w.app.parts_current.load());
        }
        // Replaced between the second and the third check, by an update to another version.
        if (cycles == PartsCheckEvery + 1)
        {
            node_answering("v22.20.0");
        }
        // The loop stops after 2N+1 refreshes, which is just after the third check at cycle 2N.
        if (++cycles == 2 * PartsCheckEvery + 1)
        {
            w.io.stop();
        }
        co_return;
    };
    core::spawn_reported(w.io, heartbeat_loop(w.app, std::chrono::milliseconds(1)), "heartbeat");
    w.io.run();

    // The checks at cycles 0 and N find v22.1.0. At 2N the rewritten node answers v22.20.0, which
    // does not match the manifest.
    EXPECT_EQ(current_at_check, (std::vector<bool>{true, true, false}));
    // Two probes: one at cycle 0 and one at 2N after the file changed; the check at N did not run
    // the unchanged file.
    EXPECT_EQ(w.sandbox.read("node-started"), "x\nx\n");
}

TEST(HeartbeatLoop, TheTrayRefreshesOfItsCyclesShareOneConnectionToTheGate)
{
    nlohmann::json const status = nlohmann::json::object();
    test::PlatformStandIn gate(
        nlohmann::json{{"rules", {{{"path", "/__tillgrove/control/status"}, {"json", status}}}}});
    test::WindowApp w;
    w.secrets->entries["control-key"] = "k";
    w.app.state.gate_port = gate.port();
    w.app.refresh_tray = [&w](TaskGateClient* client)
    {
        return refresh_tray(w.app, client);
    };
    core::spawn_reported(w.io, heartbeat_loop(w.app, std::chrono::milliseconds(1)), "heartbeat");
    std::thread runner([&] { w.io.run(); });
    auto seen = gate.requests();
    // Polls for up to 2400 × 25 ms, about a minute, until four requests have arrived.
    for (int i = 0; i < 2400 && seen.size() < 4; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        seen = gate.requests();
    }
    // Stopping the context first lets run() return, so the join can finish.
    w.io.stop();
    runner.join();
    ASSERT_GE(seen.size(), 4u);
    for (auto const& request : seen)
    {
        // Every request coming from the same peer address means one connection was reused across
        // cycles.
        EXPECT_EQ(request["peer"], seen[0]["peer"]);
    }
}

} // namespace
} // namespace tillgrove::window
