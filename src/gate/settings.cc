#include "gate/settings.h"

#include "core/json_file.h"

namespace tillgrove::gate
{

namespace
{

// gate.json's own rule: no folder is created. A file that read as the defaults is kept aside first.
// Called under the switches lock.
base::Result<void> save_settings(std::filesystem::path const& file, core::GateSettings const& settings)
{
    return core::save_text_keeping_unreadable(file,
                                              core::gate_settings_to_json(settings),
                                              core::Parents::Keep,
                                              [](std::string_view old)
                                              { return core::parse_gate_settings(old).has_value(); });
}

// The switch in memory takes its new value whether or not the file can be written.
template <class Change>
base::Result<void>
change_and_save(Locked<core::GateSettings>& switches, std::filesystem::path const& file, Change change)
{
    std::lock_guard lock(switches.mutex);
    change(switches.value);
    return save_settings(file, switches.value);
}

} // namespace

core::GateSettings current_settings(Locked<core::GateSettings>& switches)
{
    std::lock_guard lock(switches.mutex);
    return switches.value;
}

void set_gate_flag(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool signed_out)
{
    if (current_settings(switches).signed_out == signed_out)
    {
        return;
    }
    // The heartbeat that sets this flag has nobody to tell; it tries again on a later beat.
    (void)change_and_save(switches, file, [&](core::GateSettings& s) { s.signed_out = signed_out; });
}

base::Result<void> save_paused(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.paused = value; });
}

base::Result<void> save_signed_out(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.signed_out = value; });
}

base::Result<void> save_keep_awake(Locked<core::GateSettings>& switches, std::filesystem::path const& file, bool value)
{
    return change_and_save(switches, file, [&](core::GateSettings& s) { s.keep_awake = value; });
}

} // namespace tillgrove::gate
