/*
 * Tests reading and writing the gate settings file. Each row writes a text, or no file, into a
 * fresh sandbox and expects either the record it spells or the defaults. The writer is checked for
 * its exact pretty-printed output.
 */
#include <array>

#include <gtest/gtest.h>

#include "core/gate_settings.h"
#include "support/sandbox.h"

namespace tillgrove::core
{
namespace
{

struct GateSettingsRow
{
    char const* name;
    char const* text; // nullptr: no file
    GateSettings expected;
};

TEST(GateSettingsFile, ReadsEveryVariantAsAWholeRecordOrTheDefaults)
{
    GateSettings const defaults{};
    // The defaults with paused set: paused true, signed_out false, keep_awake true, in the order
    // the array form and the writer use.
    GateSettings const paused{true, false, true};
    // Any flaw yields the whole default record, never a partial one: a wrong type, a duplicate
    // key, trailing text or an array longer than three. An array gives the fields by position.
    std::array<GateSettingsRow, 14> const rows{{
        {"missing file", nullptr, defaults},
        {"empty file", "", defaults},
        {"null", "null", defaults},
        {"paused as the number 1", R"({"paused":1})", defaults},
        {"paused true alone", R"({"paused":true})", paused},
        {"unknown key with an array value", R"({"paused":true,"other":[1,2]})", paused},
        {"paused twice", R"({"paused":true,"paused":true})", defaults},
        {"array of one", "[true]", paused},
        {"empty array", "[]", defaults},
        {"array of three", "[false,true,false]", GateSettings{false, true, false}},
        {"array of four", "[true,false,true,false]", defaults},
        {"garbage after the value", "{} x", defaults},
        {"white space around", " \t\r\n{\"keep_awake\":false}\n ", GateSettings{false, false, false}},
        {"a wrong type spoils the read keys too", R"({"paused":true,"keep_awake":null})", defaults},
    }};
    for (auto const& row : rows)
    {
        // A new sandbox per row, so a file written for one row never reaches the next.
        test::Sandbox sandbox;
        if (row.text != nullptr)
        {
            sandbox.write("gate.json", row.text);
        }
        EXPECT_EQ(read_gate_settings(sandbox.path("gate.json")), row.expected) << row.name;
    }
}

TEST(GateSettingsFile, FileIsFivePrettyLinesInDeclarationOrderWithoutFinalLineBreak)
{
    EXPECT_EQ(gate_settings_to_json(GateSettings{}),
              "{\n  \"paused\": false,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(gate_settings_to_json(GateSettings{true, true, false}),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
}

} // namespace
} // namespace tillgrove::core
