#pragma once

// The gate's switches in its shared state, and gate.json saved whenever one changes (the record and its
// reader are core/gate_settings.h).

#include "base/result.h"
#include "core/gate_settings.h"

namespace tillgrove::gate
{

struct GateState;

// A copy of the switches, taken under the switches lock.
[[nodiscard]] core::GateSettings current_settings(GateState& state);

// Sets signed_out and saves gate.json, unless signed_out already has that value (then nothing is
// written). Save errors are dropped: the switch in memory keeps its new value.
void set_gate_flag(GateState& state, bool signed_out);

// Each sets its one switch and saves gate.json, also when the value did not change. The switch keeps
// its new value in memory when the save fails; the save's error is given back. They neither cut
// connections nor start or stop keep-awake: the control API does that.
[[nodiscard]] base::Result<void> save_paused(GateState& state, bool value);
[[nodiscard]] base::Result<void> save_signed_out(GateState& state, bool value);
[[nodiscard]] base::Result<void> save_keep_awake(GateState& state, bool value);

} // namespace tillgrove::gate
