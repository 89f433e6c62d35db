/*
 * Checks how the gate's switches are saved to gate.json. set_gate_flag writes only when the value
 * changes, while save_paused, save_keep_awake and save_signed_out write even an unchanged value. A
 * failed save still changes the switch in memory, leaves it pending for save_unsaved_settings to
 * retry, and creates no folder. Start-up reads gate.json, keeps an unreadable one untouched and
 * falls back to defaults.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/settings.h"

namespace tillgrove::gate
{
namespace
{

TEST(GateSettings, GateFlagWritesOnlyOnChangeWhileSettersAlwaysWrite)
{
    test::GateHarness gate;
    gate.start();
    auto const file = gate.sandbox().path("gate.json");

    // The flag starts false, so setting false is no change and succeeds without a write.
    EXPECT_TRUE(set_gate_flag(gate.state().switches, gate.state().settings_path, false));
    EXPECT_FALSE(std::filesystem::exists(file)) << "an unchanged flag writes nothing";

    EXPECT_TRUE(set_gate_flag(gate.state().switches, gate.state().settings_path, true));
    // One write stores all three settings: the two unchanged defaults and the flag now on.
    EXPECT_EQ(core::read_gate_settings(file), (core::GateSettings{false, true, true}));

    std::filesystem::remove(file);
    // The flag is already true, so nothing is rewritten even though the file was deleted.
    EXPECT_TRUE(set_gate_flag(gate.state().switches, gate.state().settings_path, true));
    EXPECT_FALSE(std::filesystem::exists(file));

    EXPECT_TRUE(save_paused(gate.state().switches, gate.state().settings_path, false));
    EXPECT_TRUE(std::filesystem::exists(file)) << "a setter writes even an unchanged value";
    EXPECT_TRUE(save_keep_awake(gate.state().switches, gate.state().settings_path, false));
    EXPECT_TRUE(save_signed_out(gate.state().switches, gate.state().settings_path, false));
    // After the three setters the file equals the serialized all-false settings.
    EXPECT_EQ(gate.sandbox().read("gate.json"), core::gate_settings_to_json(core::GateSettings{false, false, false}));
    EXPECT_EQ(current_settings(gate.state().switches), (core::GateSettings{false, false, false}));
}

TEST(GateSettings, WithoutTheDataFolderTheSwitchChangesAndNoFolderIsCreated)
{
    test::GateHarness gate;
    gate.start();
    auto const root = gate.sandbox().root();
    // Deleting the sandbox root removes the data folder the save would write into.
    std::filesystem::remove_all(root);

    auto saved = save_paused(gate.state().switches, gate.state().settings_path, true);
    ASSERT_FALSE(saved);
    // The save reports the system's error text, while the in-memory switch has still taken the new
    // value.
    EXPECT_EQ(saved.error().message, "No such file or directory");
    EXPECT_TRUE(current_settings(gate.state().switches).paused);
    EXPECT_FALSE(std::filesystem::exists(root));
    std::filesystem::create_directories(root); // for the sandbox's own clean-up
}

TEST(GateSettings, ASwitchWhoseSaveFailedIsSavedByTheNextTry)
{
    test::GateHarness gate;
    gate.start();
    auto& switches = gate.state().switches;
    auto const& file = gate.state().settings_path;
    // With nothing pending the call succeeds and writes no file.
    EXPECT_TRUE(save_unsaved_settings(switches, file).has_value()) << "nothing unsaved, nothing written";
    EXPECT_FALSE(std::filesystem::exists(file));
    // A folder at gate.json.tmp blocks the temporary file the save writes first, so every save
    // fails until it is removed.
    std::filesystem::create_directory(gate.sandbox().path("gate.json.tmp"));

    EXPECT_FALSE(set_gate_flag(switches, file, true));
    // The change stays pending, and each retry writes again and reports the failure.
    EXPECT_FALSE(save_unsaved_settings(switches, file).has_value()) << "still unsaved while the save fails";
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::remove(gate.sandbox().path("gate.json.tmp"));
    // Once the folder is gone the pending flag is written together with the other defaults.
    EXPECT_TRUE(save_unsaved_settings(switches, file).has_value());
    EXPECT_EQ(core::read_gate_settings(file), (core::GateSettings{false, true, true}));
}

TEST(GateSettings, StartUpReadsGateJsonWithoutRewritingABadOne)
{
    test::GateHarness gate;
    // Missing keys take their defaults, and keep_awake off leaves the keep-awake holder stopped.
    gate.sandbox().write("gate.json", R"({"paused":true,"keep_awake":false})");
    gate.start();
    EXPECT_EQ(current_settings(gate.state().switches), (core::GateSettings{true, false, false}));
    EXPECT_FALSE(gate.state().keep_awake_holder.value.running());

    test::GateHarness bad;
    // Text after the JSON makes the file unreadable, so defaults are used and the file stays byte
    // for byte as it was.
    bad.sandbox().write("gate.json", "{\"paused\":true} trailing");
    bad.start();
    EXPECT_EQ(current_settings(bad.state().switches), core::GateSettings{});
    EXPECT_TRUE(bad.state().keep_awake_holder.value.running()) << "keep_awake defaults to on";
    EXPECT_EQ(bad.sandbox().read("gate.json"), "{\"paused\":true} trailing");
}

} // namespace
} // namespace tillgrove::gate
