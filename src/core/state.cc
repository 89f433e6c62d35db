/*
 * Reads and writes the persisted State record as JSON. parse_state checks the text is UTF-8,
 * parses it and maps fields through StateFields. load_state turns any read or parse failure into a
 * default State. save_state serializes through state_record and writes through
 * save_text_keeping_unreadable, passing parse_state as the test of the old file. add_step and
 * has_step keep steps_done free of repeats.
 */
#include "core/state.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/json_file.h"

namespace tillgrove::core
{

namespace
{

// Every field is Optional, so "{}" reads as a default State.
std::array<Field<State>, 9> const StateFields{
    field("email", &State::email, Need::Optional),
    field("handle", &State::handle, Need::Optional),
    field("device_id", &State::device_id, Need::Optional),
    field("steps_done", &State::steps_done, Need::Optional),
    field("projects_dir", &State::projects_dir, Need::Optional),
    field("computer_id", &State::computer_id, Need::Optional),
    field("hostname", &State::hostname, Need::Optional),
    field("engine_port", &State::engine_port, Need::Optional),
    field("gate_port", &State::gate_port, Need::Optional),
};

template <class T> nlohmann::ordered_json or_null(std::optional<T> const& v)
{
    // An absent value is written as null rather than left out, so every key appears in each saved
    // file.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

base::Result<State, std::string> parse_state(std::string_view text)
{
    if (!is_valid_utf8(text))
    {
        return tl::unexpected(std::string("the text is not valid UTF-8"));
    }
    auto value = parse_json(text);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    return read_record<State>(*value, {"struct State", ArrayForm::UpToCount}, StateFields);
}

State load_state(std::filesystem::path const& file)
{
    auto text = read_text(file);
    if (!text)
    {
        // Any read failure, a missing file included, gives the default State with no error
        // reported.
        return State{};
    }
    auto state = parse_state(*text);
    return state ? *state : State{};
}

nlohmann::ordered_json state_record(State const& state)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = or_null(state.email);
    j["handle"] = or_null(state.handle);
    j["device_id"] = or_null(state.device_id);
    // Always written as an array, even when empty.
    j["steps_done"] = state.steps_done;
    j["projects_dir"] =
        state.projects_dir ? nlohmann::ordered_json(state.projects_dir->string()) : nlohmann::ordered_json(nullptr);
    j["computer_id"] = or_null(state.computer_id);
    j["hostname"] = or_null(state.hostname);
    j["engine_port"] = or_null(state.engine_port);
    j["gate_port"] = or_null(state.gate_port);
    return j;
}

base::Result<std::string> state_to_json(State const& state)
{
    // JSON text must be UTF-8, so a path whose native bytes aren't fails before anything is
    // written.
    if (state.projects_dir && !is_valid_utf8(state.projects_dir->native()))
    {
        return base::fail(base::ErrorCode::Invalid, "path contains invalid UTF-8 characters");
    }
    return file_text(state_record(state));
}

base::Result<void> save_state(State const& state, std::filesystem::path const& file)
{
    auto text = state_to_json(state);
    if (!text)
    {
        return tl::unexpected(text.error());
    }
    // A file that read as the default record is kept aside, not saved over.
    return save_text_keeping_unreadable(
        file, *text, Parents::Create, [](std::string_view old) { return parse_state(old).has_value(); });
}

void add_step(State& state, std::string_view step)
{
    // A repeated step is ignored, so steps keep the order in which they were first added.
    if (!has_step(state, step))
    {
        state.steps_done.emplace_back(step);
    }
}

bool has_step(State const& state, std::string_view step)
{
    return std::ranges::find(state.steps_done, step) != state.steps_done.end();
}

} // namespace tillgrove::core
