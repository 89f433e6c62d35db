/*
 * Turns gate.json text into GateSettings and back. parse_gate_settings runs the generic record
 * reader over a field table, read_gate_settings turns any read or parse failure into the defaults,
 * and gate_settings_to_json writes the text by hand.
 */
#include "core/gate_settings.h"

#include <array>

#include "core/json.h"
#include "core/json_file.h"

namespace tillgrove::core
{

namespace
{

// Every field is optional, so a key left out keeps the struct's default; the table's order is the
// order in which an array form is read.
std::array<Field<GateSettings>, 3> const GateSettingsFields{
    field("paused", &GateSettings::paused, Need::Optional),
    field("signed_out", &GateSettings::signed_out, Need::Optional),
    field("keep_awake", &GateSettings::keep_awake, Need::Optional),
};

} // namespace

base::Result<GateSettings, std::string> parse_gate_settings(std::string_view text)
{
    auto value = parse_json(text);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    return read_record<GateSettings>(*value, {"struct GateSettings", ArrayForm::UpToCount}, GateSettingsFields);
}

GateSettings read_gate_settings(std::filesystem::path const& file)
{
    auto text = read_text(file);
    if (!text)
    {
        return {};
    }
    auto settings = parse_gate_settings(*text);
    return settings ? *settings : GateSettings{};
}

std::string gate_settings_to_json(GateSettings const& settings)
{
    auto const b = [](bool v)
    {
        return v ? "true" : "false";
    };
    return std::string("{\n  \"paused\": ") + b(settings.paused) + ",\n  \"signed_out\": " + b(settings.signed_out) +
           ",\n  \"keep_awake\": " + b(settings.keep_awake) + "\n}";
}

} // namespace tillgrove::core
