#pragma once

// The gate's three switches as gate.json keeps them. Only the gate writes the file; the window role
// reads it to learn signed_out.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::core
{

struct GateSettings
{
    bool paused = false;
    bool signed_out = false;
    bool keep_awake = true;

    bool operator==(GateSettings const&) const = default;
};

// Reads gate.json. Never fails: a missing or unreadable file, and any invalid content, gives the whole
// default record (never a mix of read and default values).
[[nodiscard]] GateSettings read_gate_settings(std::filesystem::path const& file);

// Parses gate.json's text: an object (other keys skipped, a repeated key refused) or an array of up to
// three booleans in the order paused, signed_out, keep_awake.
[[nodiscard]] base::Result<GateSettings, std::string> parse_gate_settings(std::string_view text);

// The file's text: pretty, keys in declaration order, no final line break.
[[nodiscard]] std::string gate_settings_to_json(GateSettings const& settings);

} // namespace tillgrove::core
