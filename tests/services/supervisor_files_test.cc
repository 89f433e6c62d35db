/*
 * Tests the supervisor's file formats and their readers: how status freshness is judged from whole
 * seconds, how request file names map to requests and how reading consumes them, the plan JSON
 * written with sorted keys and read back in object or array form, and the status JSON with its
 * optional reasons. It also checks that the caching SupervisorFiles reader notices every change of
 * text, and that labels follow TILLGROVE_LABEL_PREFIX. Readers return the empty Plan or Status for
 * anything malformed: a missing field, a value of the wrong type, a repeated top-level key or key
 * in a spec, a byte-order mark. A label repeated inside a map is allowed, and the later value
 * wins.
 */
#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "services/labels.h"
#include "services/supervisor_files.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;

// The limit is inclusive at 10 s, and a time in the future counts as fresh.
TEST(SupervisorFiles, Freshness)
{
    struct Row
    {
        char const* name;
        std::int64_t age;
        bool fresh;
    };
    constexpr std::array<Row, 5> rows{{
        {"5 s in the future", -5, true},
        {"written now", 0, true},
        {"10 s old", 10, true},
        {"11 s old", 11, false},
        {"an hour old", 3600, false},
    }};
    // The clock is fixed at 1'800'000'000 s so that each row's age is exact: updated is that value
    // minus age, so age -5 gives 1'800'000'005.
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    for (auto const& row : rows)
    {
        Status status{static_cast<std::uint64_t>(1'800'000'000 - row.age), {}, {}};
        EXPECT_EQ(status_is_fresh(status, now), row.fresh) << row.name;
    }
    // At that clock, updated 0 is far beyond the limit.
    EXPECT_FALSE(status_is_fresh(Status{}, now)) << "updated 0";
    // With now 5 s before the epoch, updated 0 lies 5 s in the future, which counts as fresh just
    // like the first row.
    EXPECT_TRUE(status_is_fresh(Status{}, std::chrono::system_clock::time_point(-5s))) << "clock before 1970";
}

// Names are matched exactly and by case. Whatever follows "restart-" is the label, even when it is
// empty, and only the bare name "stop" means a stop.
TEST(SupervisorFiles, RequestNames)
{
    struct Row
    {
        char const* name;
        std::optional<SupervisorRequest> request;
    };
    using Kind = SupervisorRequest::Kind;
    std::array<Row, 7> const rows{{
        {"restart-", SupervisorRequest{Kind::Restart, ""}},
        {"restart-x.gate", SupervisorRequest{Kind::Restart, "x.gate"}},
        {"stop", SupervisorRequest{Kind::Stop, ""}},
        {"Stop", std::nullopt},
        {"stop.json", std::nullopt},
        {"restart", std::nullopt},
        {"Restart-x", std::nullopt},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(request_for_name(row.name), row.request) << row.name;
    }
}

TEST(SupervisorFiles, RequestsAreConsumedOnceAndAFolderNamedStopNeverCounts)
{
    test::Sandbox sandbox;
    auto const folder = sandbox.path("supervisor");
    ASSERT_TRUE(write_supervisor_request(folder, std::string("x.gate")));
    // Writing the same request twice gives one file, named after the label.
    ASSERT_TRUE(write_supervisor_request(folder, std::string("x.gate"))); // again: still one file
    sandbox.write("supervisor/requests/restart-x.gate", "left over text");
    // Writing again empties a file that already held text.
    ASSERT_TRUE(write_supervisor_request(folder, std::string("x.gate")));
    EXPECT_EQ(sandbox.read("supervisor/requests/restart-x.gate"), "");
    sandbox.write("supervisor/requests/Stop", "");
    sandbox.write("supervisor/requests/stop.txt", "");
    std::filesystem::create_directories(folder / "requests" / "stop");

    // Reading returns the requests it recognizes and deletes the files it doesn't. A folder named
    // stop is neither counted nor removed.
    auto const requests = read_supervisor_requests(folder);
    EXPECT_EQ(requests, (std::vector<SupervisorRequest>{{SupervisorRequest::Kind::Restart, "x.gate"}}));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "requests" / "stop"));
    EXPECT_FALSE(std::filesystem::exists(folder / "requests" / "Stop"));
    EXPECT_FALSE(std::filesystem::exists(folder / "requests" / "stop.txt"));
    // A second read finds nothing, because the first one consumed the files.
    EXPECT_TRUE(read_supervisor_requests(folder).empty());

    // Writing creates any missing folders; a nullopt label writes a stop request.
    ASSERT_TRUE(write_supervisor_request(sandbox.path("fresh/supervisor"), std::nullopt));
    EXPECT_EQ(read_supervisor_requests(sandbox.path("fresh/supervisor")),
              (std::vector<SupervisorRequest>{{SupervisorRequest::Kind::Stop, ""}}));
    EXPECT_TRUE(read_supervisor_requests(sandbox.path("missing")).empty());
}

// The plan is written with two-space indents, labels in sorted order, and fields in the order
// label, service, program, log. An empty program still appears as [].
TEST(SupervisorFiles, PlanIsWrittenInKeyAndLabelOrderAndReadsBack)
{
    test::Sandbox sandbox;
    Plan plan;
    plan.services["b.gate"] = ServiceSpec{"b.gate", "gate", {"/usr/bin/tg", "run", "gate", "/d"}, "/d/logs/gate.log"};
    plan.services["a.engine"] = ServiceSpec{"a.engine", "engine", {}, "/d/logs/engine.log"};
    ASSERT_TRUE(write_plan(plan, sandbox.path("deep/supervisor")));
    EXPECT_EQ(sandbox.read("deep/supervisor/services.json"),
              "{\n"
              "  \"services\": {\n"
              "    \"a.engine\": {\n"
              "      \"label\": \"a.engine\",\n"
              "      \"service\": \"engine\",\n"
              "      \"program\": [],\n"
              "      \"log\": \"/d/logs/engine.log\"\n"
              "    },\n"
              "    \"b.gate\": {\n"
              "      \"label\": \"b.gate\",\n"
              "      \"service\": \"gate\",\n"
              "      \"program\": [\n"
              "        \"/usr/bin/tg\",\n"
              "        \"run\",\n"
              "        \"gate\",\n"
              "        \"/d\"\n"
              "      ],\n"
              "      \"log\": \"/d/logs/gate.log\"\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(read_plan(sandbox.path("deep/supervisor")), plan);
    // The temporary file used for the save is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("deep/supervisor/services.json.tmp")));

    // A log path that is not UTF-8 fails the save and keeps the old file.
    auto bad = plan;
    // A log path that isn't UTF-8 can't be written as JSON text.
    bad.services["c"] = ServiceSpec{"c", "gate", {}, std::filesystem::path("/d/\xff.log")};
    EXPECT_FALSE(write_plan(bad, sandbox.path("deep/supervisor")));
    EXPECT_EQ(read_plan(sandbox.path("deep/supervisor")), plan);
}

// Each row writes the text as services.json and lists the labels that read_plan returns.
TEST(SupervisorFiles, PlanReader)
{
    struct Row
    {
        char const* name;
        char const* text;
        std::vector<std::string> labels; // empty: the empty plan
    };
    // The array form holds the services map directly, each spec being [label, service, program,
    // log]. A map key overrides a differing label field. A missing log, a repeated key inside a
    // spec or a repeated services key empties the whole plan.
    std::array<Row, 9> const rows{{
        {"extra key beside services",
         R"({"x": 1, "services": {"g": {"label": "g", "service": "gate", "program": [], "log": "l"}}})",
         {"g"}},
        {"array forms", R"([{"g": ["g", "gate", ["p"], "l"]}])", {"g"}},
        {"the map key counts, not the label field",
         R"({"services": {"k": {"label": "other", "service": "gate", "program": [], "log": "l"}}})",
         {"k"}},
        {"spec without log", R"({"services": {"g": {"label": "g", "service": "gate", "program": []}}})", {}},
        {"no services", R"({"x": {}})", {}},
        {"repeated key in a spec",
         R"({"services": {"g": {"label": "g", "label": "g", "service": "gate", "program": [], "log": "l"}}})",
         {}},
        {"repeated services key", R"({"services": {}, "services": {}})", {}},
        {"not JSON", "{", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"services\": {}}", {}},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        sandbox.write("supervisor/services.json", row.text);
        auto const plan = read_plan(sandbox.path("supervisor"));
        std::vector<std::string> labels;
        for (auto const& [label, spec] : plan.services)
        {
            labels.push_back(label);
        }
        EXPECT_EQ(labels, row.labels) << row.name;
    }

    // A label repeated inside services is not an error: the later value wins.
    auto plan =
        parse_plan(R"({"services": {"g": ["g", "gate", ["first"], "l"], "g": ["g", "gate", ["second"], "l"]}})");
    // On failure parse_plan carries error text, which is printed if the assertion fails.
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->services.at("g").program, std::vector<std::string>{"second"});
}

TEST(SupervisorFiles, StatusReadsAndWrites)
{
    test::Sandbox sandbox;
    auto const folder = sandbox.path("supervisor");
    // A missing file reads as Status{}.
    EXPECT_EQ(read_supervisor_status(folder), Status{});
    Status status{1'800'000'000, {{"b", false}, {"a", true}}, {}};
    ASSERT_TRUE(write_supervisor_status(folder, status));
    EXPECT_EQ(sandbox.read("supervisor/status.json"),
              "{\n  \"updated\": 1800000000,\n  \"running\": {\n    \"a\": true,\n    \"b\": false\n  }\n}");
    EXPECT_EQ(read_supervisor_status(folder), status);

    sandbox.write("supervisor/status.json", R"([12, {"x": true}])");
    // The array form is [updated, running].
    EXPECT_EQ(read_supervisor_status(folder), (Status{12, {{"x", true}}, {}}));
    sandbox.write("supervisor/status.json", R"({"updated": -1, "running": {}})");
    // A negative updated and a missing running both make the file unreadable.
    EXPECT_EQ(read_supervisor_status(folder), Status{});
    sandbox.write("supervisor/status.json", R"({"updated": 5})");
    EXPECT_EQ(read_supervisor_status(folder), Status{});

    // A reason why a start failed follows the two designed keys, only while there is one.
    Status failing{1'800'000'000, {{"a", false}}, {{"a", "/d/logs/a.log is a link, not a file"}}};
    ASSERT_TRUE(write_supervisor_status(folder, failing));
    EXPECT_EQ(sandbox.read("supervisor/status.json"),
              "{\n  \"updated\": 1800000000,\n  \"running\": {\n    \"a\": false\n  },\n  \"reasons\": {\n    "
              "\"a\": \"/d/logs/a.log is a link, not a file\"\n  }\n}");
    EXPECT_EQ(read_supervisor_status(folder), failing);
    sandbox.write("supervisor/status.json", R"({"updated": 7, "running": {}, "reasons": {"a": 1}})");
    // One bad reason makes the whole file read as empty, not just that entry.
    EXPECT_EQ(read_supervisor_status(folder), Status{}) << "a reason of the wrong type";
}

TEST(SupervisorFiles, StatusReader)
{
    struct Row
    {
        char const* name;
        char const* text;
        Status expected; // Status{}: unreadable
    };
    // A label repeated inside running keeps its last value, but a repeated top-level key makes the
    // file unreadable.
    auto const rows = std::array{
        Row{"a label twice in running: the later value",
            R"({"updated": 7, "running": {"a": true, "b": true, "a": false}})",
            Status{7, {{"a", false}, {"b", true}}, {}}},
        Row{"a label twice in the array form", R"([7, {"a": false, "a": true}])", Status{7, {{"a", true}}, {}}},
        Row{"updated twice", R"({"updated": 7, "running": {}, "updated": 8})", Status{}},
        Row{"running twice", R"({"updated": 7, "running": {}, "running": {}})", Status{}},
        Row{"a running value of the wrong type", R"({"updated": 7, "running": {"a": 1}})", Status{}},
    };
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        sandbox.write("supervisor/status.json", row.text);
        EXPECT_EQ(read_supervisor_status(sandbox.path("supervisor")), row.expected) << row.name;
    }
}

// The window's reader parses a file again only when its text changed: a rewrite in place of the same
// size and time still counts, a file gone or unreadable reads as nothing, never as the last record.
TEST(SupervisorFiles, TheKeptReaderSeesEveryChangeOfText)
{
    test::Sandbox sandbox;
    auto const folder = sandbox.path("supervisor");
    // The reader is kept between calls and parses a file again only when its text has changed.
    SupervisorFiles files(folder);
    EXPECT_EQ(files.status(), Status{});
    EXPECT_EQ(files.plan(), Plan{});

    // The space after true makes this text the same length as the later text with false.
    sandbox.write("supervisor/status.json", R"({"updated": 7, "running": {"a": true }})");
    EXPECT_EQ(files.status(), (Status{7, {{"a", true}}, {}}));
    EXPECT_EQ(files.status(), (Status{7, {{"a", true}}, {}})) << "read again unchanged";
    auto const written = std::filesystem::last_write_time(sandbox.path("supervisor/status.json"));
    sandbox.write("supervisor/status.json", R"({"updated": 7, "running": {"a": false}})");
    // Putting back the earlier write time means that only the text differs, so a check on size and
    // time alone would miss the change.
    std::filesystem::last_write_time(sandbox.path("supervisor/status.json"), written);
    EXPECT_EQ(files.status(), (Status{7, {{"a", false}}, {}})) << "same size, same time, other text";
    // Truncated JSON reads as Status{}, not as the previous value.
    sandbox.write("supervisor/status.json", R"({"updated": 7)");
    EXPECT_EQ(files.status(), Status{}) << "unreadable";
    sandbox.write("supervisor/status.json", R"({"updated": 8, "running": {}})");
    EXPECT_EQ(files.status(), (Status{8, {}, {}}));
    std::filesystem::remove(sandbox.path("supervisor/status.json"));
    EXPECT_EQ(files.status(), Status{}) << "gone";

    Plan plan;
    plan.services["a.gate"] = ServiceSpec{"a.gate", "gate", {"/usr/bin/tg"}, "/d/logs/gate.log"};
    // The plan is read through the same cache, and adding an entry changes its text.
    ASSERT_TRUE(write_plan(plan, folder));
    EXPECT_EQ(files.plan(), plan);
    plan.services["b.engine"] = ServiceSpec{"b.engine", "engine", {}, "/d/logs/engine.log"};
    ASSERT_TRUE(write_plan(plan, folder));
    EXPECT_EQ(files.plan(), plan);
}

TEST(SupervisorFiles, LabelsFollowThePrefixVariable)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> prefix;
        char const* engine;
        char const* app;
    };
    // An empty prefix is used as it stands, so labels start with "."; a prefix that isn't UTF-8
    // falls back to the default.
    std::array<Row, 4> const rows{{
        {"unset", std::nullopt, "com.fennawick.tillgrove.engine", "com.fennawick.tillgrove.app"},
        {"empty", "", ".engine", ".app"},
        {"custom", "test.one", "test.one.engine", "test.one.app"},
        {"not UTF-8", "bad\xff", "com.fennawick.tillgrove.engine", "com.fennawick.tillgrove.app"},
    }};
    for (auto const& row : rows)
    {
        test::ScopedEnv env("TILLGROVE_LABEL_PREFIX", row.prefix);
        auto const labels = service_labels();
        EXPECT_EQ(labels.engine, row.engine) << row.name;
        EXPECT_EQ(app_label(), row.app) << row.name;
        // Cutting off the 7 characters of ".engine" leaves the prefix that the connector and gate
        // labels must share.
        auto const prefix = std::string(row.engine).substr(0, std::string(row.engine).size() - 7);
        EXPECT_EQ(labels.connector, prefix + ".connector") << row.name;
        EXPECT_EQ(labels.gate, prefix + ".gate") << row.name;
    }
}

} // namespace
} // namespace tillgrove::services
