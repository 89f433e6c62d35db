// The real gate binary's heartbeat, with the real keyring and the stand-in platform service.
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "e2e/gate_process.h"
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

std::string const PhoneKey = "phone-key-for-the-heartbeat-test";

// Writes the gate's folder: its ports, the computer and one paired phone.
void prepare_gate_folder(Sandbox& sandbox, std::uint16_t gate_port, std::uint16_t engine_port)
{
    sandbox.write("data/state.json",
                  R"({"gate_port": )" + std::to_string(gate_port) + R"(, "engine_port": )" +
                      std::to_string(engine_port) + R"(, "computer_id": "c-42"})");
    sandbox.write("data/phones.json",
                  R"([{"id": "0123456789abcdef", "name": "Phone", "key_sha256": ")" + core::sha256_hex(PhoneKey) +
                      R"(", "added_at": 1}])");
}

// The gate over the sandbox's data folder with its credentials, reporting to the stand-in platform service.
// `env` adds to (or replaces) the gate's environment; `token` false leaves the platform token out.
std::unique_ptr<GateProcess> reporting_gate(Sandbox const& sandbox,
                                            PlatformStandIn const& platform,
                                            std::map<std::string, std::string> env = {},
                                            bool token = true)
{
    std::map<std::string, std::string> credentials{{"control-key", std::string(64, 'k')}, {"engine-password", "pw"}};
    if (token)
    {
        credentials["platform-token"] = "tok-e2e";
    }
    env.insert({"TILLGROVE_API", platform.origin() + "/api"});
    env.insert({"TILLGROVE_DATA_DIR", sandbox.path("data").string()});
    return std::make_unique<GateProcess>(sandbox.path("data"), credentials, std::nullopt, std::string(), env);
}

// A supervisor's status file kept fresh, as a running supervisor keeps it: rewritten whole every half
// second with the time of writing, until it goes out of scope.
class LiveStatus
{
  public:
    LiveStatus(std::filesystem::path file, std::string running)
        : file_(std::move(file))
        , running_(std::move(running))
        , writer_([this] { keep_fresh(); })
    {
    }
    ~LiveStatus()
    {
        stop_ = true;
        writer_.join();
    }
    LiveStatus(LiveStatus const&) = delete;
    LiveStatus& operator=(LiveStatus const&) = delete;

  private:
    void keep_fresh()
    {
        std::filesystem::create_directories(file_.parent_path());
        while (!stop_)
        {
            auto const now =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            auto const next = file_.string() + ".next";
            std::ofstream(next) << R"({"updated": )" << now << R"(, "running": )" << running_ << "}";
            std::filesystem::rename(next, file_);
            std::this_thread::sleep_for(500ms);
        }
    }

    std::filesystem::path file_;
    std::string running_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// A paired phone's request through the gate; the status, or 0 when nothing came back within 5 s.
int phone_request(std::uint16_t port)
{
    auto const text = shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H 'Authorization: Bearer " +
                            PhoneKey + "' http://127.0.0.1:" + std::to_string(port) + "/api/projects");
    return std::atoi(text.c_str());
}

TEST(HeartbeatE2e, FirstReportAtStartAndA401SignsOut)
{
    json const answer = {{"path", "/api/computers/c-42/heartbeat"}, {"status", 401}};
    PlatformStandIn platform(json{{"rules", json::array({answer})}});
    Sandbox sandbox;
    auto const port = free_port();
    prepare_gate_folder(sandbox, port, free_port());
    auto const gate = reporting_gate(sandbox, platform);
    ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();
    ASSERT_TRUE(wait_until([&] { return !platform.requests().empty(); }, 20s)) << gate->stderr_text();

    auto const sent = platform.requests().front();
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["target"], "/api/computers/c-42/heartbeat");
    // Nothing installed and no supervisor: every service reads as stopped, and no version is known.
    EXPECT_EQ(sent["body"],
              R"({"health":{"connector":"stopped","engine":"stopped","gate":"stopped","phones":"1"},"versions":{}})");
    EXPECT_NE(sent["head"].get<std::string>().find("authorization: Bearer tok-e2e\r\n"), std::string::npos)
        << sent["head"];
    EXPECT_TRUE(wait_until(
        [&] { return sandbox.read("data/gate.json").find(R"("signed_out": true)") != std::string::npos; }, 10s));
    EXPECT_EQ(platform.requests().size(), 1u) << "the next report comes only a minute later";
}

TEST(HeartbeatE2e, PhonesAreServedWhileAPassIsBlocked)
{
    struct Row
    {
        char const* name;
        bool hung_probe;
        double platform_hold; // seconds the platform holds its answer
    };
    std::array<Row, 2> const rows{{
        {"a version probe that hangs", true, 0},
        {"a platform service that holds its answer", false, 60},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        json rule = {{"path", "/api/computers/c-42/heartbeat"}, {"status", 204}};
        if (row.platform_hold > 0)
        {
            rule["delay"] = row.platform_hold;
        }
        PlatformStandIn platform(json{{"rules", json::array({rule})}});
        Sandbox sandbox;
        auto const port = free_port();
        prepare_gate_folder(sandbox, port, free_port());
        if (row.hung_probe)
        {
            write_script(sandbox.path("data/runtime/node/bin/node"),
                         "echo $$ > " + sandbox.path("probe.pid").string() + "\nexec sleep 300\n");
        }
        auto const gate = reporting_gate(sandbox, platform);
        ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();

        if (row.hung_probe)
        {
            ASSERT_TRUE(wait_until([&] { return !read_pids(sandbox.path("probe.pid")).empty(); }, 20s));
            int const probe = read_pids(sandbox.path("probe.pid"))[0];
            EXPECT_GT(phone_request(port), 0);
            EXPECT_TRUE(process_alive(probe)) << "the phone was answered only after the probe ended";
            // The hung probe is given up: the report still goes out, without a node version.
            ASSERT_TRUE(wait_until([&] { return !platform.requests().empty(); }, 20s));
            EXPECT_EQ(platform.requests().front()["body"].get<std::string>().find("node"), std::string::npos);
            EXPECT_TRUE(wait_until([&] { return !process_alive(probe); }, 5s));
        }
        else
        {
            ASSERT_TRUE(wait_until([&] { return !platform.requests().empty(); }, 20s));
            auto const held_since = std::chrono::steady_clock::now();
            EXPECT_GT(phone_request(port), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - held_since, 50s)
                << "the phone was answered only after the platform answered";
        }
    }
}

TEST(HeartbeatE2e, TheReportTellsTheResolvedFoldersServicesAndTheGivenFoldersParts)
{
    PlatformStandIn platform(
        json{{"rules", json::array({{{"path", "/api/computers/c-42/heartbeat"}, {"status", 204}}})}});
    Sandbox sandbox;
    auto const port = free_port();
    prepare_gate_folder(sandbox, port, free_port());
    // The parts installed in the gate's own folder: this machine's node, a connector that tells its
    // version, and the two packages as npm leaves them.
    std::filesystem::create_directories(sandbox.path("data/runtime/node/bin"));
    std::filesystem::create_symlink("/usr/bin/node", sandbox.path("data/runtime/node/bin/node"));
    write_script(sandbox.path("data/connector/cloudflared"), "echo 'cloudflared version 2026.1.0'\n");
    sandbox.write("data/engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"version": "1.37.3"})");
    sandbox.write("data/engine/node_modules/@novnc/novnc/package.json", R"({"version": "1.7.0"})");
    auto node_version = shell("/usr/bin/node --version");
    while (!node_version.empty() && std::isspace(static_cast<unsigned char>(node_version.back())))
    {
        node_version.pop_back();
    }
    ASSERT_FALSE(node_version.empty());

    // The supervisor writes its status under the folder the data-folder rule resolves for every role
    // (TILLGROVE_DATA_DIR here), which is not the folder this gate was started with: the services' states
    // must come from there, and a status file in the gate's own folder must not count.
    LiveStatus resolved(
        sandbox.path("resolved/supervisor/status.json"),
        R"({"com.fennawick.tillgrove.engine": true, "com.fennawick.tillgrove.gate": true, "com.fennawick.tillgrove.connector": false})");
    LiveStatus own(sandbox.path("data/supervisor/status.json"), R"({"com.fennawick.tillgrove.connector": true})");
    auto const gate = reporting_gate(sandbox,
                                     platform,
                                     {{"TILLGROVE_DATA_DIR", sandbox.path("resolved").string()},
                                      {"TILLGROVE_LABEL_PREFIX", "com.fennawick.tillgrove"}});
    ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();
    ASSERT_TRUE(wait_until([&] { return !platform.requests_to("/heartbeat").empty(); }, 20s)) << gate->stderr_text();

    auto const sent = platform.requests_to("/heartbeat").front();
    EXPECT_EQ(sent["target"], "/api/computers/c-42/heartbeat");
    EXPECT_EQ(sent["body"],
              R"({"health":{"connector":"stopped","engine":"running","gate":"running","phones":"1"},)"
              R"("versions":{"connector":"2026.1.0","engine":"1.37.3","node":")" +
                  node_version + R"(","viewer":"1.7.0"}})");
}

TEST(HeartbeatE2e, ReportsFollowTheEndOfTheLastAndOnlyA401OrASuccessMoveSignedOut)
{
    // Each answer is held a moment, so gate.json can be looked at between two answers.
    auto const rule = [](json r)
    {
        r["path"] = "/api/computers/c-42/heartbeat";
        r["times"] = 1;
        r["delay"] = 0.5;
        return r;
    };
    PlatformStandIn platform(json{{"rules",
                                   {rule({{"status", 401}}),
                                    rule({{"status", 401}}),
                                    rule({{"status", 204}}),
                                    rule({{"status", 500}}),
                                    rule({{"status", 502}}),
                                    rule({{"status", 200}, {"json", json::object()}}),
                                    rule({{"status", 401}})}}});
    Sandbox sandbox;
    auto const port = free_port();
    prepare_gate_folder(sandbox, port, free_port());
    auto const file = sandbox.path("data/gate.json");
    auto const gate = reporting_gate(sandbox, platform, {{"TILLGROVE_HEARTBEAT_INTERVAL_MS", "1000"}});
    ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();

    // gate.json once the answer to each report has been taken in, seen while the next one is held.
    struct Expect
    {
        char const* after;
        bool signed_out;
        std::optional<std::size_t> same_file_as; // the file of that earlier step, not written again
    };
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
        auto const& step = steps[i];
        ASSERT_TRUE(wait_until([&] { return platform.requests_to("/heartbeat").size() >= i + 2; }, 30s))
            << step.after << "\n"
            << gate->stderr_text();
        seen.push_back(stamp(file));
        ASSERT_TRUE(seen.back().exists) << step.after;
        auto const settings = json::parse(seen.back().text);
        EXPECT_EQ(settings.value("signed_out", false), step.signed_out) << step.after << ": " << seen.back().text;
        if (step.same_file_as)
        {
            EXPECT_EQ(seen.back(), seen[*step.same_file_as]) << step.after << ": gate.json was written again";
        }
        else if (i > 0)
        {
            EXPECT_NE(seen.back().inode, seen[i - 1].inode) << step.after << ": gate.json was not written";
        }
    }

    // Each report waits the interval after the end of the one before (its held answer), not after its
    // start: the gaps are the hold plus the interval.
    auto const sent = platform.requests_to("/heartbeat");
    for (std::size_t i = 1; i < 7; ++i)
    {
        auto const gap = sent[i]["at"].get<double>() - sent[i - 1]["at"].get<double>();
        EXPECT_GE(gap, 0.5 + 1.0 - 0.05) << "between reports " << i - 1 << " and " << i;
    }
}

// The platform service's answer is read only up to a bound: answers of 300 MB are refused (a success
// would clear signed_out) while the gate's peak memory stays far below their size, and the reports
// and phones go on.
TEST(HeartbeatE2e, AHugeAnswerIsRefusedAndTheGatesMemoryStaysFlat)
{
    constexpr long AnswerBytes = 300'000'000;
    struct Row
    {
        char const* name;
        bool announced;
    };
    std::array<Row, 2> const rows{{{"announced length", true}, {"unannounced length", false}}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        json rule = {{"path", "/api/computers/c-42/heartbeat"}, {"status", 200}, {"fill", AnswerBytes}};
        if (!row.announced)
        {
            rule["unannounced"] = true;
        }
        PlatformStandIn platform(json{{"rules", json::array({rule})}});
        Sandbox sandbox;
        auto const port = free_port();
        prepare_gate_folder(sandbox, port, free_port());
        sandbox.write("data/gate.json", R"({"signed_out": true})");
        auto const gate = reporting_gate(sandbox, platform, {{"TILLGROVE_HEARTBEAT_INTERVAL_MS", "200"}});
        ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();
        ASSERT_TRUE(wait_until([&] { return platform.requests_to("/heartbeat").size() >= 2; }, 120s))
            << gate->stderr_text();

        EXPECT_GT(peak_resident_kib(gate->gate_pid()), 0);
        if (ResidentBoundsHold)
        {
            EXPECT_LT(peak_resident_kib(gate->gate_pid()), 100 * 1024) << "KiB at the peak";
        }
        EXPECT_EQ(json::parse(sandbox.read("data/gate.json")), json({{"signed_out", true}}));
        EXPECT_GT(phone_request(port), 0);
    }
}

TEST(HeartbeatE2e, NothingIsSentWithoutATokenOrAComputer)
{
    struct Row
    {
        char const* name;
        bool token;
        bool computer;
    };
    std::array<Row, 2> const rows{{
        {"never signed in", false, true},
        {"signed in, no address yet", true, false},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        PlatformStandIn platform(
            json{{"rules", json::array({{{"path", "/api/computers/c-42/heartbeat"}, {"status", 401}}})}});
        Sandbox sandbox;
        auto const port = free_port();
        prepare_gate_folder(sandbox, port, free_port());
        if (!row.computer)
        {
            sandbox.write("data/state.json", R"({"gate_port": )" + std::to_string(port) + "}");
        }
        sandbox.write("data/gate.json", R"({"signed_out": false})");
        auto const before = stamp(sandbox.path("data/gate.json"));
        auto const gate = reporting_gate(sandbox, platform, {{"TILLGROVE_HEARTBEAT_INTERVAL_MS", "200"}}, row.token);
        ASSERT_TRUE(gate->wait_listening(port, 30s)) << gate->stderr_text();
        // Many passes of 200 ms go by.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(platform.requests().empty());
        EXPECT_EQ(stamp(sandbox.path("data/gate.json")), before);

        if (!row.computer)
        {
            // state.json is read on every pass: an address set up meanwhile is reported on the next.
            sandbox.write("data/state.json",
                          R"({"gate_port": )" + std::to_string(port) + R"(, "computer_id": "c-42"})");
            EXPECT_TRUE(wait_until([&] { return !platform.requests_to("/heartbeat").empty(); }, 20s));
        }
    }
}

} // namespace
} // namespace tillgrove::test
