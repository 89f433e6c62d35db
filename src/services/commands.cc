/*
 * Builds the program, arguments and environment of each supervised service from the data folder,
 * the state and stored credentials. The engine's command comes from an EngineInputs; the second
 * engine_command overload fills one from the profile folder, this process's PATH and the secret
 * store, then hands it to the first. The connector's token and the gate's program come from the
 * secret store and the service spec.
 */
#include "services/commands.h"

#include "core/data_dir.h"
#include "core/json.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "services/parts.h"

namespace tillgrove::services
{

namespace
{

// A PATH that isn't valid UTF-8 is dropped whole, so the engine then searches only the folders
// placed ahead of it.
std::optional<std::string> caller_path()
{
    auto value = platform::environment_variable("PATH");
    if (!value || !core::is_valid_utf8(*value))
    {
        return std::nullopt;
    }
    return value;
}

} // namespace

Command engine_command(core::DataDir const& data, core::State const& state, EngineInputs const& inputs)
{
    auto const& forms = platform::forms_for(data.windows);
    char const separator = forms.path_list_separator;
    auto const node = node_path(data);

    // The bundled git's cmd folder and node's folder come first, so their programs are found
    // before same-named ones on the caller's PATH; the agent's folder follows when the agent path
    // has one.
    std::vector<std::string> path_list{(data.root / core::GitFolder / "cmd").string(), node.parent_path().string()};
    if (inputs.agent && inputs.agent->has_parent_path())
    {
        path_list.push_back(inputs.agent->parent_path().string());
    }
    if (inputs.caller_path)
    {
        // Empty pieces are skipped: on Linux one would mean the current folder.
        std::string_view rest = *inputs.caller_path;
        // With ':' as separator, "/usr/bin::/bin:" yields "/usr/bin" and "/bin"; the empty piece
        // between the colons and the one after the last colon are left out.
        for (;;)
        {
            auto const cut = rest.find(separator);
            auto const piece = rest.substr(0, cut);
            if (!piece.empty())
            {
                path_list.emplace_back(piece);
            }
            if (cut == std::string_view::npos)
            {
                break;
            }
            rest.remove_prefix(cut + 1);
        }
    }
    std::string joined;
    for (auto const& piece : path_list)
    {
        if (!joined.empty())
        {
            joined.push_back(separator);
        }
        joined += piece;
    }

    // The state's projects folder wins over the profile; with neither, WORKSPACES_ROOT is set to
    // an empty string.
    std::string workspaces;
    if (state.projects_dir)
    {
        workspaces = state.projects_dir->string();
    }
    else if (inputs.profile)
    {
        workspaces = inputs.profile->string();
    }

    Command command;
    command.program = node;
    command.args = {
        (data.root / core::EngineFolder / "node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js")
            .string(),
        "start"};
    command.env = {
        {"HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(state.engine_port.value_or(core::DefaultEnginePort))},
        {"DATABASE_PATH", (data.root / core::EngineFolder / "auth.db").string()},
        {"WORKSPACES_ROOT", workspaces},
        {"PATH", joined},
    };
    if (inputs.agent)
    {
        command.env.emplace_back("CLAUDE_CLI_PATH", inputs.agent->string());
    }
    if (forms.windows)
    {
        command.env.emplace_back("CLAUDE_CODE_GIT_BASH_PATH",
                                 (data.root / core::GitFolder / "bin" / forms.program_file("bash")).string());
    }
    // Without the "agent-api-key" credential no ANTHROPIC_API_KEY entry is added.
    if (inputs.api_key)
    {
        command.env.emplace_back("ANTHROPIC_API_KEY", *inputs.api_key);
    }
    return command;
}

Command engine_command(core::DataDir const& data,
                       core::State const& state,
                       std::optional<std::filesystem::path> const& agent,
                       platform::SecretStore& secrets)
{
    EngineInputs inputs;
    inputs.agent = agent;
    inputs.profile = platform::profile_folder();
    inputs.caller_path = caller_path();
    inputs.api_key = secrets.get("agent-api-key");
    return engine_command(data, state, inputs);
}

Command connector_command(core::DataDir const& data, platform::SecretStore& secrets)
{
    Command command;
    command.program = connector_path(data);
    command.args = {"tunnel", "--no-autoupdate", "run"};
    // Without a stored "tunnel-token" the connector starts with no TUNNEL_TOKEN in its
    // environment.
    if (auto token = secrets.get("tunnel-token"))
    {
        command.env.emplace_back("TUNNEL_TOKEN", *token);
    }
    return command;
}

std::optional<Command> gate_command(ServiceSpec const& spec, core::DataDir const& data)
{
    // Only the spec's first program is used; the gate is given the data folder root as its
    // argument.
    if (spec.program.empty())
    {
        return std::nullopt;
    }
    Command command;
    command.program = spec.program.front();
    command.args = {"run", "gate", data.root.string()};
    return command;
}

} // namespace tillgrove::services
