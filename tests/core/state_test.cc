/*
 * Tests loading, saving and step-marking of the saved state record, and where its data folder is.
 * load_state either reads a whole valid record or gives the default record, never part of one, for
 * both the object form and the positional array form. save_state writes a fixed pretty layout
 * through a temp file beside the target and keeps a file that read as the default aside before
 * overwriting it.
 */
#include <array>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/json_file.h"
#include "core/state.h"
#include "support/sandbox.h"

namespace tillgrove::core
{
namespace
{

State with_hostname(std::string h)
{
    State s;
    s.hostname = std::move(h);
    return s;
}

// Sets every field, so round trips check all nine fields; gate_port 0 shows that zero is a real
// port value, not an absent one.
State full()
{
    State s;
    s.email = "a@b.c";
    s.handle = "h";
    s.device_id = "d";
    s.steps_done = {"sign-in", "check"};
    s.projects_dir = "/home/u/code";
    s.computer_id = "c";
    s.hostname = "x.example";
    s.engine_port = 3101;
    s.gate_port = 0;
    return s;
}

struct LoadRow
{
    char const* name;
    std::string body;
    State expected;
};

TEST(LoadState, ReadsTheFileOrGivesTheWholeDefaultRecord)
{
    State email_only;
    email_only.email = "x";
    State ports;
    ports.engine_port = 65535;
    ports.gate_port = 0;

    // Any bad value anywhere gives State{}, even when a good hostname sits in the same object, so
    // no row with an error keeps its hostname.
    std::array const rows{
        LoadRow{"only hostname", R"({"hostname":"h.example"})", with_hostname("h.example")},
        LoadRow{"unknown keys skipped with any value",
                R"({"zzz":{"a":[1,{}]},"hostname":"h.example","q":null})",
                with_hostname("h.example")},
        LoadRow{"every field",
                R"({"email":"a@b.c","handle":"h","device_id":"d","steps_done":["sign-in","check"],
                    "projects_dir":"/home/u/code","computer_id":"c","hostname":"x.example","engine_port":3101,
                    "gate_port":0})",
                full()},
        LoadRow{"nulls are absent", R"({"email":null,"engine_port":null,"projects_dir":null})", State{}},
        LoadRow{"port bounds", R"({"engine_port":65535,"gate_port":0})", ports},
        LoadRow{"white space around the value", " \t\r\n{\"hostname\":\"h.example\"}\n ", with_hostname("h.example")},
        LoadRow{"array of one string", R"(["x"])", email_only},
        LoadRow{
            "array of nine", R"(["a@b.c","h","d",["sign-in","check"],"/home/u/code","c","x.example",3101,0])", full()},
        LoadRow{"empty array", "[]", State{}},
        LoadRow{"array of ten", R"(["x",null,null,[],null,null,null,null,null,null])", State{}},
        LoadRow{"port too large", R"({"hostname":"h","engine_port":70000})", State{}},
        LoadRow{"negative port", R"({"hostname":"h","gate_port":-1})", State{}},
        LoadRow{"fractional port", R"({"hostname":"h","gate_port":3101.0})", State{}},
        LoadRow{"exponent port", R"({"hostname":"h","gate_port":1e3})", State{}},
        LoadRow{"port as text", R"({"hostname":"h","gate_port":"3101"})", State{}},
        LoadRow{"steps_done null", R"({"hostname":"h","steps_done":null})", State{}},
        LoadRow{"steps_done with a number", R"({"hostname":"h","steps_done":["a",1]})", State{}},
        LoadRow{"text field as number", R"({"hostname":"h","email":5})", State{}},
        LoadRow{"email twice", R"({"email":"a","hostname":"h","email":"b"})", State{}},
        LoadRow{"email twice, once escaped", R"({"email":"a","hostname":"h","e\u006dail":"b"})", State{}},
        LoadRow{"byte-order mark", "\xEF\xBB\xBF{\"hostname\":\"h\"}", State{}},
        LoadRow{"trailing text", R"({"hostname":"h"} x)", State{}},
        LoadRow{"two values", R"({"hostname":"h"}{})", State{}},
        LoadRow{"empty text", "", State{}},
        LoadRow{"string value", R"("h")", State{}},
        LoadRow{"null value", "null", State{}},
        LoadRow{"invalid UTF-8", "{\"hostname\":\"h\xff\"}", State{}},
        LoadRow{"lone surrogate escape", R"({"hostname":"\ud800"})", State{}},
        LoadRow{"vertical tab is no JSON white space", "\v{}", State{}},
    };

    test::Sandbox sandbox;
    for (auto const& row : rows)
    {
        sandbox.write("state.json", row.body);
        // One sandbox file is rewritten per row, so each load sees only that row's text.
        EXPECT_EQ(load_state(sandbox.path("state.json")), row.expected) << row.name;
    }
}

TEST(LoadState, MissingFileGivesTheDefaultRecord)
{
    test::Sandbox sandbox;
    EXPECT_EQ(load_state(sandbox.path("state.json")), State{});
}

TEST(SaveState, DefaultRecordLayout)
{
    test::Sandbox sandbox;
    ASSERT_TRUE(save_state(State{}, sandbox.path("state.json")));
    // Absent fields are written as null, steps_done as [], in a fixed order with two-space indent
    // and no newline after the closing brace.
    EXPECT_EQ(sandbox.read("state.json"),
              "{\n"
              "  \"email\": null,\n"
              "  \"handle\": null,\n"
              "  \"device_id\": null,\n"
              "  \"steps_done\": [],\n"
              "  \"projects_dir\": null,\n"
              "  \"computer_id\": null,\n"
              "  \"hostname\": null,\n"
              "  \"engine_port\": null,\n"
              "  \"gate_port\": null\n"
              "}");
}

TEST(SaveState, StepsAndRawUnicodeLayout)
{
    test::Sandbox sandbox;
    State s;
    s.handle = "Zoë";
    s.steps_done = {"sign-in", "check"};
    s.engine_port = 3101;
    ASSERT_TRUE(save_state(s, sandbox.path("state.json")));
    // Non-ASCII text is written as raw UTF-8, not escaped, and a non-empty list gets one item per
    // line at four spaces.
    EXPECT_EQ(sandbox.read("state.json"),
              "{\n"
              "  \"email\": null,\n"
              "  \"handle\": \"Zoë\",\n"
              "  \"device_id\": null,\n"
              "  \"steps_done\": [\n"
              "    \"sign-in\",\n"
              "    \"check\"\n"
              "  ],\n"
              "  \"projects_dir\": null,\n"
              "  \"computer_id\": null,\n"
              "  \"hostname\": null,\n"
              "  \"engine_port\": 3101,\n"
              "  \"gate_port\": null\n"
              "}");
    EXPECT_EQ(load_state(sandbox.path("state.json")), s);
}

TEST(SaveState, CreatesMissingFoldersAndOverwritesALeftoverTempFile)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("deep/data/state.json");
    // A leftover temp file beside the target is overwritten and then gone, which shows the save
    // writes the temp file and moves it into place.
    sandbox.write("deep/data/state.json.tmp", "garbage from an earlier failed save");
    ASSERT_TRUE(save_state(full(), file));
    EXPECT_EQ(load_state(file), full());
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("deep/data/state.json.tmp")));
}

TEST(SaveState, FailedWriteKeepsTheOldFileAndGivesTheSystemsText)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("state.json");
    ASSERT_TRUE(save_state(with_hostname("old"), file));
    // A folder where the temp file would go makes the write fail before the old file is touched.
    std::filesystem::create_directory(sandbox.path("state.json.tmp"));

    auto r = save_state(with_hostname("new"), file);
    ASSERT_FALSE(r);
    // The message is the system's text for the failure, with no added wording.
    EXPECT_EQ(r.error().message, "Is a directory");
    EXPECT_EQ(load_state(file), with_hostname("old"));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox.path("state.json.tmp")));
}

TEST(SaveState, AFileThatReadAsTheDefaultIsKeptAsideFirst)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> before; // none: no file
        bool kept_aside;
    };
    // Only unreadable files are kept aside: a missing file or one that parses is simply replaced.
    std::array<Row, 5> const rows{{
        {"no file", std::nullopt, false},
        {"a readable file is saved over", R"({"hostname": "old"})", false},
        {"a wrong type in one key", R"({"hostname": 7, "email": "a@b.c"})", true},
        {"not JSON", "{\"hostname\"", true},
        {"a byte-order mark", "\xEF\xBB\xBF{}", true},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        auto const file = sandbox.path("state.json");
        if (row.before)
        {
            sandbox.write("state.json", *row.before);
        }
        ASSERT_TRUE(save_state(full(), file)) << row.name;
        EXPECT_EQ(load_state(file), full()) << row.name;
        std::vector<std::filesystem::path> aside;
        for (auto const& entry : std::filesystem::directory_iterator(sandbox.root()))
        {
            // Kept-aside copies are named with this prefix and a suffix, so the match is on the
            // prefix only.
            if (entry.path().filename().string().starts_with("state.json.unreadable-"))
            {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), row.kept_aside ? 1u : 0u) << row.name;
        if (row.kept_aside)
        {
            EXPECT_EQ(sandbox.read(aside[0].filename().string()), *row.before) << row.name;
            // The next save finds a readable file and keeps nothing more.
            ASSERT_TRUE(save_state(with_hostname("again"), file)) << row.name;
            // Two entries: the new state.json and the one copy from before; a second copy would
            // make three.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.root()), {}), 2) << row.name;
        }
    }
}

TEST(SaveState, PathThatIsNotUtf8IsRefused)
{
    test::Sandbox sandbox;
    State s;
    // 0xff cannot start a UTF-8 sequence, so this path cannot be written as JSON text and nothing
    // is saved.
    s.projects_dir = std::filesystem::path("/home/\xff");
    auto r = save_state(s, sandbox.path("state.json"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("state.json")));
}

TEST(AddStep, AppendsOnlyAnAbsentExactName)
{
    State s;
    add_step(s, "address");
    add_step(s, "screen-skipped");
    add_step(s, "address");
    add_step(s, "screen");
    // Order of first addition is kept and a second "address" is skipped; "screen" is added though
    // "screen-skipped" is present, as names match whole.
    EXPECT_EQ(s.steps_done, (std::vector<std::string>{"address", "screen-skipped", "screen"}));
}

TEST(DataDir, EnvironmentWinsEvenWhenEmpty)
{
    {
        test::ScopedEnv env("TILLGROVE_DATA_DIR", "");
        // A set variable wins over the given base even when empty; the empty root then makes
        // state.json a bare relative name.
        auto d = data_dir(std::filesystem::path("/home/u/.local/share"));
        EXPECT_EQ(d.root, std::filesystem::path(""));
        EXPECT_EQ(d.root / "state.json", std::filesystem::path("state.json"));
        EXPECT_FALSE(d.windows);
    }
    {
        test::ScopedEnv env("TILLGROVE_DATA_DIR", "rel/x y");
        EXPECT_EQ(data_dir(std::nullopt).root, std::filesystem::path("rel/x y"));
    }
    {
        test::ScopedEnv env("TILLGROVE_DATA_DIR", std::nullopt);
        EXPECT_EQ(data_dir(std::filesystem::path("/home/u/.local/share")).root,
                  std::filesystem::path("/home/u/.local/share/com.fennawick.tillgrove"));
        // With the variable absent, the app folder name is joined to the given base, or stands
        // alone as a relative path when no base is given.
        EXPECT_EQ(data_dir(std::nullopt).root, std::filesystem::path("com.fennawick.tillgrove"));
    }
}

} // namespace
} // namespace tillgrove::core
