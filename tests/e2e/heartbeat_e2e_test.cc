// The real gate binary's heartbeat, with the real keyring and the stand-in platform service.
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "e2e/gate_process.h"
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
std::unique_ptr<GateProcess> reporting_gate(Sandbox const& sandbox, PlatformStandIn const& platform)
{
    return std::make_unique<GateProcess>(
        sandbox.path("data"),
        std::map<std::string, std::string>{
            {"control-key", std::string(64, 'k')}, {"engine-password", "pw"}, {"platform-token", "tok-e2e"}},
        std::nullopt,
        std::string(),
        std::map<std::string, std::string>{{"TILLGROVE_API", platform.origin() + "/api"},
                                           {"TILLGROVE_DATA_DIR", sandbox.path("data").string()}});
}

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

} // namespace
} // namespace tillgrove::test
