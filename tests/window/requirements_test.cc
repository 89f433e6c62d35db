// The four requirements: both systems' rules from injected facts, the free space of a folder that
// doesn't exist yet, the site probe against a loopback stand-in, and checks_run on this machine.
#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "support/platform_stand_in.h"
#include "support/run_async.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/requirements.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t Plenty = std::uint64_t{100} << 30;

TEST(BuildNumber, ReadsDigitsWithAnOptionalPlusOnly)
{
    struct Row
    {
        char const* text;
        std::uint32_t build;
    };
    std::array<Row, 11> const rows{{
        {"17763", 17763},
        {"+17763", 17763},
        {"017763", 17763},
        {" 17763", 0},
        {"17763 ", 0},
        {"", 0},
        {"+", 0},
        {"-1", 0},
        {"+-1", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(parse_build_number(row.text), row.build) << '"' << row.text << '"';
    }
}

TEST(WindowsRequirements, JudgeBuildChipAndSpaceAtTheirBoundaries)
{
    struct Row
    {
        char const* name;
        WindowsFacts facts;
        char const* id;
        bool ok;
        char const* detail;
    };
    std::array<Row, 9> const rows{{
        {"last refused build",
         {17762, "AMD64", Plenty, true},
         "windows",
         false,
         "This PC has Windows build 17762. Tillgrove needs Windows 10 version 1809 or newer."},
        {"first build", {17763, "AMD64", Plenty, true}, "windows", true, "Windows build 17763"},
        {"unreadable build",
         {0, "AMD64", Plenty, true},
         "windows",
         false,
         "This PC has Windows build 0. Tillgrove needs Windows 10 version 1809 or newer."},
        {"lower-case arch", {17763, "amd64", Plenty, true}, "chip", false, "Windows on ARM is not supported yet."},
        {"arm", {17763, "ARM64", Plenty, true}, "chip", false, "Windows on ARM is not supported yet."},
        {"no arch", {17763, std::nullopt, Plenty, true}, "chip", false, "Windows on ARM is not supported yet."},
        {"x64", {17763, "x64", Plenty, true}, "chip", true, "64-bit"},
        {"a byte short", {17763, "AMD64", 3221225471u, true}, "disk", false, "Only 2 GB free. Free up at least 3 GB."},
        {"just enough", {17763, "x86_64", 3221225472u, true}, "disk", true, "3 GB free"},
    }};
    for (auto const& row : rows)
    {
        auto const got = windows_requirements(row.facts);
        ASSERT_EQ(got.size(), 4u) << row.name;
        EXPECT_EQ(got[0].label, "Windows 10 or 11");
        auto const it = std::find_if(got.begin(), got.end(), [&](Requirement const& r) { return r.id == row.id; });
        ASSERT_NE(it, got.end()) << row.name;
        EXPECT_EQ(it->ok, row.ok) << row.name;
        EXPECT_EQ(it->detail, row.detail) << row.name;
    }
}

TEST(LinuxRequirements, JudgeKernelAndMachine)
{
    struct Row
    {
        char const* name;
        char const* release;
        char const* machine;
        bool os_ok;
        char const* os_detail;
        bool chip_ok;
    };
    std::array<Row, 8> const rows{{
        {"first kernel", "5.3.0", "x86_64", true, "Linux kernel 5.3.0", true},
        {"distribution kernel", "6.1.0-18-amd64", "x86_64", true, "Linux kernel 6.1.0-18-amd64", true},
        {"two-digit minor", "5.10", "x86_64", true, "Linux kernel 5.10", true},
        {"last refused kernel",
         "5.2.21",
         "x86_64",
         false,
         "This computer has Linux kernel 5.2.21. Tillgrove needs Linux 5.3 or newer.",
         true},
        {"old major",
         "4.19.0-25-amd64",
         "aarch64",
         false,
         "This computer has Linux kernel 4.19.0-25-amd64. Tillgrove needs Linux 5.3 or newer.",
         false},
        {"not a release",
         "v6",
         "amd64",
         false,
         "This computer has Linux kernel v6. Tillgrove needs Linux 5.3 or newer.",
         false},
        {"unknown",
         "",
         "",
         false,
         "This computer's kernel version can't be read. Tillgrove needs Linux 5.3 or newer.",
         false},
        {"rc kernel", "6.8-rc1", "x86_64", true, "Linux kernel 6.8-rc1", true},
    }};
    for (auto const& row : rows)
    {
        auto const got = linux_requirements({row.release, row.machine, Plenty, false});
        ASSERT_EQ(got.size(), 4u) << row.name;
        EXPECT_EQ(got[0], (Requirement{"windows", "Linux 5.3 or newer", row.os_ok, row.os_detail})) << row.name;
        EXPECT_EQ(got[1],
                  (Requirement{"chip",
                               "64-bit Intel or AMD chip",
                               row.chip_ok,
                               row.chip_ok ? "64-bit" : "Chips other than 64-bit Intel or AMD are not supported yet."}))
            << row.name;
        EXPECT_EQ(got[2], (Requirement{"disk", "3 GB free", true, "100 GB free"})) << row.name;
        EXPECT_EQ(
            got[3],
            (Requirement{"internet", "Internet", false, "Can't reach Tillgrove. Check your internet connection."}))
            << row.name;
    }
}

TEST(AvailableBytes, MeasuresTheNearestExistingFolder)
{
    test::Sandbox sandbox;
    auto const measured = platform::available_bytes(sandbox.path("not/there/yet"));
    auto const real = fs::space(sandbox.root()).available;
    // Other programs write meanwhile: the two figures agree within a little.
    EXPECT_LT(measured > real ? measured - real : real - measured, std::uint64_t{256} << 20);
    EXPECT_GT(measured, 0u);
    // A file on the way stops the walk at its folder too.
    sandbox.write("file", "x");
    EXPECT_GT(platform::available_bytes(sandbox.path("file/below")), 0u);
    EXPECT_EQ(platform::available_bytes("relative/path"), 0u);
}

TEST(ReachPlatform, OnlyATwoHundredFromTheSiteRootCounts)
{
    test::PlatformStandIn site;
    struct Row
    {
        char const* name;
        json rule;
        bool reached;
    };
    std::array<Row, 5> const rows{{
        {"ok", {{"status", 200}, {"body", "up"}}, true},
        {"no content", {{"status", 204}}, true},
        {"not found", {{"status", 404}}, false},
        {"unavailable", {{"status", 503}}, false},
        {"closed", {{"close", true}}, false},
    }};
    for (auto const& row : rows)
    {
        auto rule = row.rule;
        rule["path"] = "/up";
        site.set_script({{"rules", json::array({rule})}});
        EXPECT_EQ(test::run_async(reach_platform(site.origin() + "/api/api/")), row.reached) << row.name;
    }
    for (auto const& request : site.requests())
    {
        EXPECT_EQ(request["method"], "GET");
        EXPECT_EQ(request["target"], "/up");
        EXPECT_EQ(request["body"], "");
        for (auto const& header : request["headers"])
        {
            EXPECT_NE(header[0].get<std::string>(), "Authorization");
        }
    }
    EXPECT_EQ(site.requests().size(), rows.size());
    EXPECT_FALSE(test::run_async(reach_platform("http://127.0.0.1:" + std::to_string(test::free_port()))));
    EXPECT_FALSE(test::run_async(reach_platform("not a url")));
}

// The answer of this machine, with the site reached through TILLGROVE_API.
TEST(ChecksRun, RecordsTheStepOnlyWhenEverythingIsMet)
{
    test::PlatformStandIn site(json{{"rules", json::array({{{"path", "/up"}, {"status", 200}}})}});
    test::ScopedEnv api("TILLGROVE_API", site.origin() + "/api/");
    test::WindowApp w;
    auto const expected = requirements(w.sandbox.root(), true);
    bool const machine_ok = std::all_of(expected.begin(), expected.end(), [](Requirement const& r) { return r.ok; });

    auto const answer = w.invoke("checks_run");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto const rows = nlohmann::ordered_json::parse(answer.text);
    ASSERT_EQ(rows.size(), 4u);
    std::array<char const*, 4> const ids{"windows", "chip", "disk", "internet"};
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(rows[i]["id"], ids[i]);
        EXPECT_EQ(rows[i]["ok"], expected[i].ok);
        // Keys in their order.
        EXPECT_EQ(rows[i].dump().substr(0, 7), R"({"id":")");
    }
    EXPECT_EQ(rows[3]["detail"], "Connected");
    if (!machine_ok)
    {
        GTEST_SKIP() << "this machine misses a requirement: " << answer.text;
    }
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"check"});

    // Again: the step is not doubled and the file is written anew.
    fs::remove(w.sandbox.path("state.json"));
    ASSERT_TRUE(w.invoke("checks_run").ok);
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"check"});

    // A failed save answers the system's text instead of the rows.
    fs::create_directory(w.sandbox.path("state.json.tmp"));
    EXPECT_EQ(w.invoke("checks_run").text, "Is a directory");
}

TEST(ChecksRun, WritesNothingWhileTheSiteIsDown)
{
    test::PlatformStandIn site(json{{"rules", json::array({{{"path", "/up"}, {"status", 503}}})}});
    test::ScopedEnv api("TILLGROVE_API", site.origin() + "/api");
    test::WindowApp w;
    auto const answer = w.invoke("checks_run");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto const rows = nlohmann::ordered_json::parse(answer.text);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].dump(),
              R"({"id":"internet","label":"Internet","ok":false,)"
              R"("detail":"Can't reach Tillgrove. Check your internet connection."})");
    EXPECT_FALSE(fs::exists(w.sandbox.path("state.json")));
    EXPECT_TRUE(w.app.state.steps_done.empty());
    EXPECT_EQ(site.requests().size(), 1u);
}

} // namespace
} // namespace tillgrove::window
