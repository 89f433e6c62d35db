#include "gate/settings.h"

#include "core/json_file.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

namespace
{

// gate.json's own rule: no folder is created. A file that read as the defaults is kept aside first.
// Called under the switches lock.
base::Result<void> save_settings(GateState& state, core::GateSettings const& settings)
{
    return core::save_text_keeping_unreadable(state.settings_path,
                                              core::gate_settings_to_json(settings),
                                              core::Parents::Keep,
                                              [](std::string_view old)
                                              { return core::parse_gate_settings(old).has_value(); });
}

// The switch in memory takes its new value whether or not the file can be written.
template <class Change> base::Result<void> change_and_save(GateState& state, Change change)
{
    std::lock_guard lock(state.switches.mutex);
    change(state.switches.value);
    return save_settings(state, state.switches.value);
}

} // namespace

core::GateSettings current_settings(GateState& state)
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
    (void)change_and_save(state, [&](core::GateSettings& s) { s.signed_out = signed_out; });
}

base::Result<void> save_paused(GateState& state, bool value)
{
    return change_and_save(state, [&](core::GateSettings& s) { s.paused = value; });
}

base::Result<void> save_signed_out(GateState& state, bool value)
{
    return change_and_save(state, [&](core::GateSettings& s) { s.signed_out = value; });
}

base::Result<void> save_keep_awake(GateState& state, bool value)
{
    return change_and_save(state, [&](core::GateSettings& s) { s.keep_awake = value; });
}

} // namespace tillgrove::gate
