#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::core
{

// The setup state kept in state.json. Only the window role writes it; every role may read it.
struct State
{
    std::optional<std::string> email;
    std::optional<std::string> handle;
    std::optional<std::string> device_id;
    std::vector<std::string> steps_done;
    std::optional<std::filesystem::path> projects_dir;
    std::optional<std::string> computer_id;
    std::optional<std::string> hostname;
    std::optional<std::uint16_t> engine_port;
    std::optional<std::uint16_t> gate_port;

    bool operator==(State const&) const = default;
};

inline constexpr std::uint16_t DefaultEnginePort = 3101;
inline constexpr std::uint16_t DefaultGatePort = 3110;

// Reads state.json. Never fails: a missing, unreadable or invalid file, or any invalid part of it,
// gives the whole default record.
[[nodiscard]] State load_state(std::filesystem::path const& file);

// Parses state.json's text strictly (see load_state); the error describes the first problem.
[[nodiscard]] base::Result<State, std::string> parse_state(std::string_view text);

// The record as JSON: all nine keys in order, absent ones as null, projects_dir as its path's text.
[[nodiscard]] nlohmann::ordered_json state_record(State const& state);

// The file's text: all nine keys in order, absent ones as null. Fails with "path contains invalid
// UTF-8 characters" when projects_dir is not valid UTF-8.
[[nodiscard]] base::Result<std::string> state_to_json(State const& state);

// Saves by the JSON save rule, creating missing parent folders; a file there that load_state could
// not read is kept aside first (see save_text_keeping_unreadable). The error is the OS's own text.
[[nodiscard]] base::Result<void> save_state(State const& state, std::filesystem::path const& file);

// Appends the step unless that exact name is already recorded.
void add_step(State& state, std::string_view step);

[[nodiscard]] bool has_step(State const& state, std::string_view step);

} // namespace tillgrove::core
