#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/settings.h"

namespace tillgrove::gate
{
namespace
{

struct SettingsRow
{
    char const* name;
    char const* text; // nullptr: no file
    Settings expected;
};

TEST(GateSettings, ReadsEveryVariantAsAWholeRecordOrTheDefaults)
{
    Settings const defaults{};
    Settings const paused{true, false, true};
    std::array<SettingsRow, 14> const rows{{
        {"missing file", nullptr, defaults},
        {"empty file", "", defaults},
        {"null", "null", defaults},
        {"paused as the number 1", R"({"paused":1})", defaults},
        {"paused true alone", R"({"paused":true})", paused},
        {"unknown key with an array value", R"({"paused":true,"other":[1,2]})", paused},
        {"paused twice", R"({"paused":true,"paused":true})", defaults},
        {"array of one", "[true]", paused},
        {"empty array", "[]", defaults},
        {"array of three", "[false,true,false]", Settings{false, true, false}},
        {"array of four", "[true,false,true,false]", defaults},
        {"garbage after the value", "{} x", defaults},
        {"white space around", " \t\r\n{\"keep_awake\":false}\n ", Settings{false, false, false}},
        {"a wrong type spoils the read keys too", R"({"paused":true,"keep_awake":null})", defaults},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        if (row.text != nullptr)
        {
            sandbox.write("gate.json", row.text);
        }
        EXPECT_EQ(read_gate_settings(sandbox.path("gate.json")), row.expected) << row.name;
    }
}

TEST(GateSettings, FileIsFivePrettyLinesInDeclarationOrderWithoutFinalLineBreak)
{
    EXPECT_EQ(settings_to_json(Settings{}),
              "{\n  \"paused\": false,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(settings_to_json(Settings{true, true, false}),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
}

TEST(GateSettings, GateFlagWritesOnlyOnChangeWhileSettersAlwaysWrite)
{
    test::GateHarness gate;
    gate.start();
    auto const file = gate.sandbox().path("gate.json");

    set_gate_flag(gate.state(), false);
    EXPECT_FALSE(std::filesystem::exists(file)) << "an unchanged flag writes nothing";

    set_gate_flag(gate.state(), true);
    EXPECT_EQ(read_gate_settings(file), (Settings{false, true, true}));

    std::filesystem::remove(file);
    set_gate_flag(gate.state(), true);
    EXPECT_FALSE(std::filesystem::exists(file));

    EXPECT_TRUE(save_paused(gate.state(), false));
    EXPECT_TRUE(std::filesystem::exists(file)) << "a setter writes even an unchanged value";
    EXPECT_TRUE(save_keep_awake(gate.state(), false));
    EXPECT_TRUE(save_signed_out(gate.state(), false));
    EXPECT_EQ(gate.sandbox().read("gate.json"), settings_to_json(Settings{false, false, false}));
    EXPECT_EQ(current_settings(gate.state()), (Settings{false, false, false}));
}

TEST(GateSettings, WithoutTheDataFolderTheSwitchChangesAndNoFolderIsCreated)
{
    test::GateHarness gate;
    gate.start();
    auto const root = gate.sandbox().root();
    std::filesystem::remove_all(root);

    auto saved = save_paused(gate.state(), true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "No such file or directory");
    EXPECT_TRUE(current_settings(gate.state()).paused);
    EXPECT_FALSE(std::filesystem::exists(root));
    std::filesystem::create_directories(root); // for the sandbox's own clean-up
}

TEST(GateSettings, StartUpReadsGateJsonWithoutRewritingABadOne)
{
    test::GateHarness gate;
    gate.sandbox().write("gate.json", R"({"paused":true,"keep_awake":false})");
    gate.start();
    EXPECT_EQ(current_settings(gate.state()), (Settings{true, false, false}));
    EXPECT_FALSE(gate.state().keep_awake_holder.value.running());

    test::GateHarness bad;
    bad.sandbox().write("gate.json", "{\"paused\":true} trailing");
    bad.start();
    EXPECT_EQ(current_settings(bad.state()), Settings{});
    EXPECT_TRUE(bad.state().keep_awake_holder.value.running()) << "keep_awake defaults to on";
    EXPECT_EQ(bad.sandbox().read("gate.json"), "{\"paused\":true} trailing");
}

} // namespace
} // namespace tillgrove::gate
