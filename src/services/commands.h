#pragma once

// The command lines and environments of the supervised services, built anew for every start.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/data_dir.h"
#include "core/state.h"
#include "platform/secret_store.h"
#include "services/supervisor_files.h"

namespace tillgrove::services
{

// A program, its arguments and variables set on top of the caller's environment (in this order).
struct Command
{
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;

    bool operator==(Command const&) const = default;
};

// Everything the engine's command depends on besides the data folder and the state.
struct EngineInputs
{
    std::optional<std::filesystem::path> agent;   // the coding agent's program
    std::optional<std::filesystem::path> profile; // the user's profile folder
    std::optional<std::string> caller_path;       // the caller's PATH when set and valid UTF-8
    std::optional<std::string> api_key;           // the credential "agent-api-key"
};

// The engine's command from its inputs; never fails.
[[nodiscard]] Command engine_command(core::DataDir const& data, core::State const& state, EngineInputs const& inputs);

// The same, reading the profile folder, this process's PATH and "agent-api-key" itself.
[[nodiscard]] Command engine_command(core::DataDir const& data,
                                     core::State const& state,
                                     std::optional<std::filesystem::path> const& agent,
                                     platform::SecretStore& secrets);

// The connector with TUNNEL_TOKEN (in the environment, never on the command line) when the
// credential "tunnel-token" exists.
[[nodiscard]] Command connector_command(core::DataDir const& data, platform::SecretStore& secrets);

// This program's gate role for the supervisor's own data folder; none when `program` is empty.
[[nodiscard]] std::optional<Command> gate_command(ServiceSpec const& spec, core::DataDir const& data);

} // namespace tillgrove::services
