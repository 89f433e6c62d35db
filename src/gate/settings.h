#pragma once

// The gate's switches in its shared state, and gate.json saved whenever one changes (the record and its
// reader are core/gate_settings.h). Each function takes the switches of GateState with their lock and,
// to save them, their file (GateState::settings_path).

#include <filesystem>
#include <mutex>

#include "base/result.h"
#include "core/gate_settings.h"

namespace tillgrove::gate
{

// The switches with the plain mutex that guards them and every save of gate.json.
struct Switches
{
    std::mutex mutex;
    core::GateSettings value;
    // A change whose save failed: gate.json lacks it until a save succeeds (save_unsaved_settings).
    bool unsaved = false;
};

// A copy of the switches, taken under their lock.
[[nodiscard]] core::GateSettings current_settings(Switches& switches);

// Sets signed_out and saves `file`, unless signed_out already has that value (then nothing is
// written). The switch in memory keeps its new value when the save fails; the save's error is given
// back, and the switches are unsaved.
[[nodiscard]] base::Result<void> set_gate_flag(Switches& switches, std::filesystem::path const& file, bool signed_out);

// Each sets its one switch and saves `file`, also when the value did not change. The switch keeps its
// new value in memory when the save fails and the switches are unsaved; the save's error is given
// back. They neither cut connections nor start or stop keep-awake: the control API does that.
[[nodiscard]] base::Result<void> save_paused(Switches& switches, std::filesystem::path const& file, bool value);
[[nodiscard]] base::Result<void> save_signed_out(Switches& switches, std::filesystem::path const& file, bool value);
[[nodiscard]] base::Result<void> save_keep_awake(Switches& switches, std::filesystem::path const& file, bool value);

// Saves `file` when the switches are unsaved: RecordSaver's job. The save's error when they are still
// unsaved.
[[nodiscard]] base::Result<void> save_unsaved_settings(Switches& switches, std::filesystem::path const& file);

} // namespace tillgrove::gate
