#include "roles.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/data_dir.h"
#include "gate/gate.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "services/foreground.h"
#include "services/supervisor.h"

namespace tillgrove
{

namespace
{

int run_supervisor(core::DataDir const& data)
{
    // The job first, while this process has a single thread: it forks its watcher.
    auto processes = platform::make_job_process_api();
    if (!processes)
    {
        // Without a job the children are still killed with the supervisor, their own children not.
        processes = platform::make_process_api();
    }
    core::SystemClock clock;
    auto secrets = platform::make_system_secret_store();
    return services::supervisor_main(data, **processes, clock, *secrets);
}

// `run` NAME [DATA]: the data folder is the given text unchanged, else the default one.
int run_service(std::string const& name, std::optional<std::string> const& folder)
{
    core::DataDir const data = folder ? core::DataDir{std::filesystem::path(*folder), false} : core::data_dir();
    if (name == "supervisor")
    {
        return run_supervisor(data);
    }
    if (name == "gate")
    {
        gate::run_gate(data);
    }
    auto processes = platform::make_process_api();
    auto secrets = platform::make_system_secret_store();
    return services::run_foreground(name, data, *processes, *secrets);
}

// The command-line removal; its exit code is 0 whatever happens.
int run_uninstall()
{
    std::fputs("Uninstall is not part of this build yet.\n", stderr);
    return 0;
}

int run_window()
{
    std::fputs("usage: tillgrove run (supervisor|gate|engine|connector) [DATA]\n"
               "       tillgrove uninstall\n"
               "The setup window is not part of this build.\n",
               stderr);
    return 2;
}

} // namespace

int run_role(std::vector<std::string> const& args)
{
    if (args.size() > 1 && args[1] == "uninstall")
    {
        return run_uninstall();
    }
    if (args.size() > 1 && args[1] == "run")
    {
        return run_service(args.size() > 2 ? args[2] : std::string(),
                           args.size() > 3 ? std::optional<std::string>(args[3]) : std::nullopt);
    }
    return run_window();
}

} // namespace tillgrove
