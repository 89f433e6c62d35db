#include "gate/settings.h"

#include <array>

#include "core/json.h"
#include "core/json_file.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

namespace
{

std::array<core::Field<Settings>, 3> const SettingsFields{
    core::field("paused", &Settings::paused, core::Need::Optional),
    core::field("signed_out", &Settings::signed_out, core::Need::Optional),
    core::field("keep_awake", &Settings::keep_awake, core::Need::Optional),
};

// gate.json's own rule: no folder is created. A file that read as the defaults is kept aside first.
// Called under the switches lock.
base::Result<void> save_settings(GateState& state, Settings const& settings)
{
    return core::save_text_keeping_unreadable(state.settings_path,
                                              settings_to_json(settings),
                                              core::Parents::Keep,
                                              [](std::string_view old)
                                              { return parse_gate_settings(old).has_value(); });
}

// The switch in memory takes its new value whether or not the file can be written.
template <class Change> base::Result<void> change_and_save(GateState& state, Change change)
{
    std::lock_guard lock(state.switches.mutex);
    change(state.switches.value);
    return save_settings(state, state.switches.value);
}

} // namespace

base::Result<Settings, std::string> parse_gate_settings(std::string_view text)
{
    auto value = core::parse_json(text);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    return core::read_record<Settings>(*value, {"struct Settings", core::ArrayForm::UpToCount}, SettingsFields);
}

Settings read_gate_settings(std::filesystem::path const& file)
{
    auto text = core::read_text(file);
    if (!text)
    {
        return {};
    }
    auto settings = parse_gate_settings(*text);
    return settings ? *settings : Settings{};
}

std::string settings_to_json(Settings const& settings)
{
    auto const b = [](bool v)
    {
        return v ? "true" : "false";
    };
    return std::string("{\n  \"paused\": ") + b(settings.paused) + ",\n  \"signed_out\": " + b(settings.signed_out) +
           ",\n  \"keep_awake\": " + b(settings.keep_awake) + "\n}";
}

Settings current_settings(GateState& state)
{
    std::lock_guard lock(state.switches.mutex);
    return state.switches.value;
}

void set_gate_flag(GateState& state, bool signed_out)
{
    if (current_settings(state).signed_out == signed_out)
    {
        return;
    }
    // The heartbeat that sets this flag has nobody to tell; it tries again on a later beat.
    (void)change_and_save(state, [&](Settings& s) { s.signed_out = signed_out; });
}

base::Result<void> save_paused(GateState& state, bool value)
{
    return change_and_save(state, [&](Settings& s) { s.paused = value; });
}

base::Result<void> save_signed_out(GateState& state, bool value)
{
    return change_and_save(state, [&](Settings& s) { s.signed_out = value; });
}

base::Result<void> save_keep_awake(GateState& state, bool value)
{
    return change_and_save(state, [&](Settings& s) { s.keep_awake = value; });
}

} // namespace tillgrove::gate
