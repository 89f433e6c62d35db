#include "gate/settings.h"

#include "core/json_file.h"

namespace tillgrove::gate
{

namespace
{

// gate.json's own rule: no folder is created. A file that read as the defaults is kept aside first.
// Called under the switches lock; a failed save leaves them unsaved.
base::Result<void> save_switches(Switches& switches, std::filesystem::path const& file)
{
    auto saved = core::save_text_keeping_unreadable(file,
                                                    core::gate_settings_to_json(switches.value),
                                                    core::Parents::Keep,
                                                    [](std::string_view old)
                                                    { return core::parse_gate_settings(old).has_value(); });
    switches.unsaved = !saved;
    return saved;
}

// The switch in memory takes its new value whether or not the file can be written.
template <class Change>
base::Result<void> change_and_save(Switches& switches, std::filesystem::path const& file, Change change)
{
    std::lock_guard lock(switches.mutex);
    change(switches.value);
    return save_switches(switches, file);
}

} // namespace

core::GateSettings current_settings(Switches& switches)
{
    std::lock_guard lock(switches.mutex);
    return switches.value;
}

base::Result<void> set_gate_flag(Switches& switches, std::filesystem::path const& file, bool signed_out)
{
    if (current_settings(switches).signed_out == signed_out)
    {
        return {};
    }
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.signed_out = signed_out; });
}

base::Result<void> save_paused(Switches& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.paused = value; });
}

base::Result<void> save_signed_out(Switches& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.signed_out = value; });
}

base::Result<void> save_keep_awake(Switches& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.keep_awake = value; });
}

base::Result<void> save_unsaved_settings(Switches& switches, std::filesystem::path const& file)
{
    std::lock_guard lock(switches.mutex);
    if (!switches.unsaved)
    {
        return {};
    }
    // A failure keeps them unsaved, for the next try.
    return save_switches(switches, file);
}

} // namespace tillgrove::gate
