/*
 * Runs one named service in the foreground. It loads the saved state and the agent path, builds
 * the engine or connector command, starts it through the process API, waits, and returns the
 * child's exit code, or 1 or 2 on failure.
 */
#include "services/foreground.h"

#include <cstdio>

#include "core/data_dir.h"
#include "core/state.h"
#include "platform/folders.h"
#include "services/agent.h"
#include "services/commands.h"

namespace tillgrove::services
{

int run_foreground(std::string const& name,
                   core::DataDir const& data,
                   platform::ProcessApi& processes,
                   platform::SecretStore& secrets)
{
    auto const state = core::load_state(data.root / core::StateFile);
    // With no profile folder, an empty path goes to agent_path rather than stopping the run.
    auto const profile = platform::profile_folder().value_or(std::filesystem::path());
    auto const agent = agent_path(profile, data.windows);

    Command command;
    if (name == "engine")
    {
        command = engine_command(data, state, agent, secrets);
    }
    else if (name == "connector")
    {
        command = connector_command(data, secrets);
    }
    else
    {
        std::fprintf(stderr, "Unknown service: %s\n", name.c_str());
        return 2;
    }

    // Only program, args and env are copied, and every other field of the spec keeps its default.
    platform::ProcessSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.env = command.env;
    auto child = processes.start(spec);
    if (!child)
    {
        std::fprintf(stderr, "Couldn't start %s: %s\n", name.c_str(), child.error().message.c_str());
        return 1;
    }
    auto status = (*child)->wait();
    if (!status)
    {
        // A failed wait is reported with the same "Couldn't start" text as a failed start.
        std::fprintf(stderr, "Couldn't start %s: %s\n", name.c_str(), status.error().message.c_str());
        return 1;
    }
    return status->exit_code();
}

} // namespace tillgrove::services
