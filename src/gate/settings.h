#pragma once

// The gate's three switches and gate.json. Only the gate writes the file; the window role reads it
// with read_gate_settings to learn signed_out.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::gate
{

struct GateState;

struct Settings
{
    bool paused = false;
    bool signed_out = false;
    bool keep_awake = true;

    bool operator==(Settings const&) const = default;
};

// Reads gate.json. Never fails: a missing or unreadable file, and any invalid content, gives the whole
// default record (never a mix of read and default values).
[[nodiscard]] Settings read_gate_settings(std::filesystem::path const& file);

// Parses gate.json's text: an object (other keys skipped, a repeated key refused) or an array of up to
// three booleans in the order paused, signed_out, keep_awake.
[[nodiscard]] base::Result<Settings, std::string> parse_gate_settings(std::string_view text);

// The file's text: pretty, keys in declaration order, no final line break.
[[nodiscard]] std::string settings_to_json(Settings const& settings);

// A copy of the switches, taken under the switches lock.
[[nodiscard]] Settings current_settings(GateState& state);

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
