// The heartbeat of an in-process gate against the stand-in platform service.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "gate/gate_harness.h"
#include "gate/heartbeat.h"
#include "gate/settings.h"
#include "platform/process.h"
#include "services/parts.h"
#include "support/file_stamp.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

// Returns wall-clock seconds since the epoch, the unit of the "updated" field in a supervisor
// status file.
std::uint64_t now_seconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Puts `running` in as raw JSON; for example, status_text(100, "{}") gives {"updated": 100,
// "running": {}}.
std::string status_text(std::uint64_t updated, std::string const& running)
{
    return R"({"updated": )" + std::to_string(updated) + R"(, "running": )" + running + "}";
}

class HeartbeatTest : public ::testing::Test
{
  protected:
    // Members are initialised in declaration order, so platform_ and folders_ exist before api_
    // and resolved_ read their origin and path. prefix_ with nullopt leaves the label prefix unset
    // while the test runs.
    HeartbeatTest()
        : api_("TILLGROVE_API", platform_.origin() + "/api")
        , resolved_("TILLGROVE_DATA_DIR", folders_.path("resolved").string())
        , prefix_("TILLGROVE_LABEL_PREFIX", std::nullopt)
    {
    }

    // A gate whose own folder holds `state_json`, with a platform token unless told otherwise.
    void start_gate(std::string const& state_json, bool token = true, std::optional<std::string> gate_json = {})
    {
        // Each call replaces the previous harness, so a table-driven test can start a fresh gate
        // per row.
        gate_ = std::make_unique<GateHarness>(state_json);
        if (token)
        {
            // The test expects this token back as "Bearer tok-1".
            gate_->store().entries["platform-token"] = "tok-1";
        }
        if (gate_json)
        {
            // Written before start() so the gate reads it during start-up.
            gate_->sandbox().write("gate.json", *gate_json);
        }
        gate_->start();
    }

    void start_heartbeat(std::chrono::milliseconds interval = gate::HeartbeatInterval)
    {
        // The heartbeat gets the gate's folder, store and shared state, and `interval` sets the
        // wait between passes.
        heartbeat_ = std::make_unique<gate::HeartbeatThread>(
            core::DataDir{gate_->sandbox().root()}, gate_->store(), gate_->shared_state(), interval);
    }

    void TearDown() override
    {
        // The heartbeat goes first because it was given the gate's store and shared state.
        heartbeat_.reset();
        gate_.reset();
    }

    PlatformStandIn platform_;
    Sandbox folders_;
    ScopedEnv api_;
    ScopedEnv resolved_;
    ScopedEnv prefix_;
    std::unique_ptr<GateHarness> gate_;
    std::unique_ptr<gate::HeartbeatThread> heartbeat_;
};

TEST_F(HeartbeatTest, FirstReportLeavesAtOnceWithTheComputersHealthAndVersions)
{
    // A status is written as `age` seconds old just before the heartbeat starts, so a slow start of the
    // gate leaves a fresh one fresh.
    struct Written
    {
        // Seconds subtracted from the current time when the status is written; a negative age puts
        // "updated" in the future.
        std::int64_t age;
        std::string running;
    };
    struct Row
    {
        char const* name;
        Written resolved_status;           // in the folder the environment names
        std::optional<Written> own_status; // in the folder the gate was started with
        std::string health;
    };
    // Each expected health string lists every part: a part absent from a fresh status, or set
    // false in it, is "stopped". "phones" is "2" because each row adds two phones.
    std::array<Row, 3> const rows{{
        {"a live status in the resolved folder counts, the gate's own folder does not",
         Written{0, R"({"com.fennawick.tillgrove.engine": true, "com.fennawick.tillgrove.connector": false})"},
         Written{0, R"({"com.fennawick.tillgrove.connector": true, "com.fennawick.tillgrove.gate": true})"},
         R"({"connector":"stopped","engine":"running","gate":"stopped","phones":"2"})"},
        {"a status eleven seconds old is a supervisor that is gone",
         Written{11,
                 R"({"com.fennawick.tillgrove.engine": true, "com.fennawick.tillgrove.connector": true,)"
                 R"( "com.fennawick.tillgrove.gate": true})"},
         std::nullopt,
         R"({"connector":"stopped","engine":"stopped","gate":"stopped","phones":"2"})"},
        {"a status from the future is fresh",
         Written{-3600, R"({"com.fennawick.tillgrove.gate": true})"},
         std::nullopt,
         R"({"connector":"stopped","engine":"stopped","gate":"running","phones":"2"})"},
    }};

    // Installed parts: the system's real node, and the two packages as npm leaves them.
    platform::ProcessSpec node;
    node.program = "/usr/bin/node";
    node.args = {"--version"};
    // The node version is taken from the real binary so the expected "node" value matches whatever
    // is installed.
    auto const node_answer = platform::run_captured(node);
    ASSERT_TRUE(node_answer);
    auto const node_version = std::string(core::trim_white_space(node_answer->out));

    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Removing the resolved folder drops the previous row's status file.
        std::filesystem::remove_all(folders_.path("resolved"));
        start_gate(R"({"gate_port": 0, "computer_id": "c-7"})");
        auto& files = gate_->sandbox();
        std::filesystem::create_directories(files.path("runtime/node/bin"));
        // The gate finds node through runtime/node/bin, which points at the same binary asked for
        // its version above.
        std::filesystem::create_symlink("/usr/bin/node", files.path("runtime/node/bin/node"));
        files.write("engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"version": "1.37.3"})");
        files.write("engine/node_modules/@novnc/novnc/package.json", R"({"version": "1.7.0"})");
        gate_->add_phone("one");
        gate_->add_phone("two");
        // Requests from earlier rows are skipped by counting from here.
        auto const before = platform_.requests().size();

        auto const write_status = [](auto& folder, std::string const& name, Written const& status)
        {
            // With age 11, updated is now − 11, past the freshness limit; with age −3600, updated
            // is an hour ahead and still counts as fresh.
            auto const updated = static_cast<std::int64_t>(now_seconds()) - status.age;
            folder.write(name, status_text(static_cast<std::uint64_t>(updated), status.running));
        };
        write_status(folders_, "resolved/supervisor/status.json", row.resolved_status);
        if (row.own_status)
        {
            write_status(files, "supervisor/status.json", *row.own_status);
        }
        // With the product's one-minute wait, a report within seconds is the first pass, not a later one.
        start_heartbeat();
        ASSERT_TRUE(wait_until([&] { return platform_.requests().size() > before; }, 20s));
        auto const sent = platform_.requests().back();
        EXPECT_EQ(sent["method"], "POST");
        EXPECT_EQ(sent["target"], "/api/computers/c-7/heartbeat");
        EXPECT_EQ(sent["body"],
                  R"({"health":)" + row.health + R"(,"versions":{"engine":"1.37.3","node":")" + node_version +
                      R"(","viewer":"1.7.0"}})");
        bool bearer = false;
        for (auto const& header : sent["headers"])
        {
            auto name = header[0].get<std::string>();
            // HTTP header names are case-insensitive, so names are lowercased before comparing.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            bearer = bearer || (name == "authorization" && header[1] == "Bearer tok-1");
        }
        EXPECT_TRUE(bearer) << sent["head"];
        heartbeat_.reset();
        gate_.reset();
    }
}

TEST_F(HeartbeatTest, OnlyA401TurnsSignedOutOnAndOnlyASuccessTurnsItOff)
{
    // Each answer is held a moment, so the gate's file can be looked at between two answers.
    auto const rule = [](json r)
    {
        r["path"] = "/api/computers/c1/heartbeat";
        r["times"] = 1;
        r["delay"] = 0.4;
        return r;
    };
    // Seven answers in order. The last 401 is the one held while step six is checked; its effect
    // is never looked at.
    platform_.set_script({{"rules",
                           {rule({{"status", 401}}),
                            rule({{"status", 401}}),
                            rule({{"status", 204}}),
                            rule({{"status", 500}}),
                            rule({{"status", 502}}),
                            rule({{"status", 200}, {"json", json::object()}}),
                            rule({{"status", 401}})}}});
    start_gate(R"({"gate_port": 0, "computer_id": "c1"})");
    auto const file = gate_->sandbox().path("gate.json");
    start_heartbeat(300ms);

    // The file as it is once the answer to each report has been taken in, seen while the next
    // report's answer is still held.
    struct Expect
    {
        char const* after;
        std::optional<bool> signed_out;          // none: no file
        std::optional<std::size_t> same_file_as; // the file of that earlier step, unchanged
    };
    // A repeated 401 keeps step 0's file. After the 204 turns signed_out off, the 500, the 502 and
    // even the 200 leave step 2's file in place, because nothing changes.
    std::array<Expect, 6> const steps{{
        {"401", true, std::nullopt},
        {"a second 401", true, 0},
        {"204", false, std::nullopt},
        {"500", false, 2},
        {"502", false, 2},
        {"200", false, 2},
    }};
    std::vector<FileStamp> seen;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        // Once report i+1 has been sent, the answer to report i has been taken in. The next answer
        // is still held, so the file is steady for the checks.
        ASSERT_TRUE(wait_until([&] { return platform_.requests_to("/heartbeat").size() >= i + 2; }, 20s))
            << steps[i].after;
        seen.push_back(stamp(file));
        auto const& step = steps[i];
        ASSERT_TRUE(seen.back().exists) << step.after;
        auto settings = core::parse_gate_settings(seen.back().text);
        ASSERT_TRUE(settings) << step.after;
        EXPECT_EQ(settings->signed_out, *step.signed_out) << step.after;
        // The in-memory switches must agree with the file after every answer.
        EXPECT_EQ(gate::current_settings(gate_->state().switches).signed_out, *step.signed_out) << step.after;
        if (step.same_file_as)
        {
            EXPECT_EQ(seen.back(), seen[*step.same_file_as]) << step.after << ": gate.json was written again";
        }
        else if (i > 0)
        {
            // A new inode shows that gate.json was written anew, not left alone.
            EXPECT_NE(seen.back().inode, seen[i - 1].inode) << step.after << ": gate.json was not written";
        }
    }

    // Each report leaves the wait after the end of the one before: the held answer plus the wait.
    // The first seven answers were held; later ones come at once and are not measured.
    auto const sent = platform_.requests_to("/heartbeat");
    // Gaps 1 to 7 follow held answers. For example, each gap must be at least 0.4 + 0.3 − 0.02 =
    // 0.68 s, where the 0.02 is timing slack.
    for (std::size_t i = 1; i < std::min<std::size_t>(sent.size(), 8); ++i)
    {
        auto const gap = sent[i]["at"].get<double>() - sent[i - 1]["at"].get<double>();
        EXPECT_GE(gap, 0.4 + 0.3 - 0.02) << "between reports " << i - 1 << " and " << i;
    }
}

TEST_F(HeartbeatTest, NothingIsSentWithoutATokenOrAComputer)
{
    struct Row
    {
        char const* name;
        char const* state_json;
        bool token;
    };
    std::array<Row, 3> const rows{{
        {"never signed in", R"({"gate_port": 0, "computer_id": "c1"})", false},
        {"signed in, no address yet", R"({"gate_port": 0})", true},
        {"no state file at all", nullptr, true},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // gate.json starts signed out; the test expects it left untouched and the switch still on.
        start_gate(R"({"gate_port": 0})", row.token, R"({"signed_out": true})");
        auto& files = gate_->sandbox();
        if (row.state_json == nullptr)
        {
            // The row with no state file removes the one the harness wrote.
            std::filesystem::remove(files.path("state.json"));
        }
        else
        {
            files.write("state.json", row.state_json);
        }
        auto const before = stamp(files.path("gate.json"));
        auto const sent_before = platform_.requests().size();
        start_heartbeat(50ms);
        // At a 50 ms interval, one second allows about twenty passes, and none may send anything.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(platform_.requests().size(), sent_before);
        EXPECT_EQ(stamp(files.path("gate.json")), before);
        EXPECT_TRUE(gate::current_settings(gate_->state().switches).signed_out);

        if (row.token)
        {
            // Each pass reads state.json anew: an address set up meanwhile is reported on the next one.
            files.write("state.json", R"({"computer_id": "later"})");
            // Rows without a token skip this: nothing would ever be sent for them.
            EXPECT_TRUE(wait_until([&] { return platform_.requests().size() > sent_before; }, 10s));
        }
        heartbeat_.reset();
        gate_.reset();
    }
}

} // namespace
} // namespace tillgrove::test
