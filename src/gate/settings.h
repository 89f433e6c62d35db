#pragma once

// The gate's switches in its shared state, and gate.json saved whenever one changes (the record and its
// reader are core/gate_settings.h). Each function takes the switches of GateState with their lock and,
// to save them, their file (GateState::settings_path).

#include <filesystem>

#include "base/result.h"
#include "core/gate_settings.h"
#include "gate/locked.h"

namespace tillgrove::gate
{

// A copy of the switches, taken under their lock.
[[nodiscard]] core::GateSettings current_settings(Locked<core::GateSettings>& switches);

// Sets signed_out and saves `file`, unless signed_out already has that value (then nothing is
// written). Save errors are dropped: the switch in memory keeps its new value.
void set_gate_flag(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool signed_out);

// Each sets its one switch and saves `file`, also when the value did not change. The switch keeps its
// new value in memory when the save fails; the save's error is given back. They neither cut
// connections nor start or stop keep-awake: the control API does that.
[[nodiscard]] base::Result<void>
save_paused(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value);
[[nodiscard]] base::Result<void>
save_signed_out(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value);
[[nodiscard]] base::Result<void>
save_keep_awake(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value);

} // namespace tillgrove::gate
