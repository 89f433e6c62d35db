#include "services/service_manager.h"

#include <functional>

#include "core/data_dir.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/login_items.h"
#include "platform/process.h"
#include "services/labels.h"

namespace tillgrove::services
{

namespace
{

// Reads, changes and saves the plan under the plan lock; gives the saved plan.
base::Result<Plan> change_plan(std::filesystem::path const& supervisor_dir, std::function<void(Plan&)> const& change)
{
    if (auto r = platform::create_private_dirs(supervisor_dir); !r)
    {
        return tl::unexpected(r.error());
    }
    auto lock = platform::FileLock::acquire(supervisor_dir / core::PlanLockFile);
    if (!lock)
    {
        return tl::unexpected(lock.error());
    }
    auto plan = read_plan(supervisor_dir);
    change(plan);
    if (auto r = write_plan(plan, supervisor_dir); !r)
    {
        return tl::unexpected(r.error());
    }
    return plan;
}

} // namespace

base::Result<void> SupervisorServiceManager::install(ServiceSpec const& spec)
{
    auto saved = change_plan(supervisor_dir_, [&spec](Plan& plan) { plan.services[spec.label] = spec; });
    if (!saved)
    {
        return tl::unexpected(saved.error());
    }
    std::string const program = spec.program.empty() ? std::string() : spec.program.front();
    if (auto r = platform::set_login_item(ServicesLoginItem, {program, "run", "supervisor", data_dir_.string()}); !r)
    {
        return r;
    }
    if (status_is_fresh(read_supervisor_status(supervisor_dir_)))
    {
        return write_supervisor_request(supervisor_dir_, spec.label);
    }
    return ensure_supervisor_running(*this);
}

base::Result<void> SupervisorServiceManager::enable_login_item(std::string const& /*label*/,
                                                               std::filesystem::path const& program)
{
    return platform::set_login_item(AppLoginItem, {program.string(), "--background"});
}

base::Result<void> SupervisorServiceManager::restart(std::string const& label)
{
    return write_supervisor_request(supervisor_dir_, label);
}

bool SupervisorServiceManager::is_running(std::string const& label)
{
    auto const status = this->status();
    if (!status_is_fresh(status))
    {
        return false;
    }
    auto it = status.running.find(label);
    return it != status.running.end() && it->second;
}

bool SupervisorServiceManager::login_item_enabled(std::string const& /*label*/)
{
    return platform::login_item_exists(AppLoginItem);
}

base::Result<void> SupervisorServiceManager::remove(std::string const& label)
{
    if (label == app_label())
    {
        return platform::remove_login_item(AppLoginItem);
    }
    auto saved = change_plan(supervisor_dir_, [&label](Plan& plan) { plan.services.erase(label); });
    if (!saved)
    {
        return tl::unexpected(saved.error());
    }
    if (saved->services.empty())
    {
        if (auto r = write_supervisor_request(supervisor_dir_, std::nullopt); !r)
        {
            return r;
        }
        // The supervisor stops on the request whatever happens to the login item; an item left
        // behind would start it again at the next login, so its failure is the caller's to show.
        return platform::remove_login_item(ServicesLoginItem);
    }
    return {};
}

base::Result<void> SupervisorServiceManager::stop_services()
{
    auto requested = write_supervisor_request(supervisor_dir_, std::nullopt);
    auto removed = remove_services_login_item();
    return requested ? removed : requested;
}

bool SupervisorServiceManager::is_planned(std::string const& label)
{
    return plan().services.contains(label);
}

base::Result<void> SupervisorServiceManager::remove_services_login_item()
{
    return platform::remove_login_item(ServicesLoginItem);
}

bool SupervisorServiceManager::supervisor_alive()
{
    return platform::FileLock::holder(supervisor_dir_ / core::SupervisorLockFile).has_value();
}

void SupervisorServiceManager::end_unplanned_supervisor(std::chrono::milliseconds limit)
{
    if (!read_plan(supervisor_dir_).services.empty())
    {
        return;
    }
    auto const pid = platform::FileLock::holder(supervisor_dir_ / core::SupervisorLockFile);
    if (!pid)
    {
        return;
    }
    // Its children and theirs end with it (the supervisor runs them in a job). One that can't be
    // ended leaves the folder's deletion to report what is still in use.
    (void)platform::kill_process(*pid, {"run", "supervisor"}, limit);
}

base::Result<void> ensure_supervisor_running(SupervisorServiceManager const& manager)
{
    // A fresh status, the case at rest, settles it without the plan.
    if (status_is_fresh(manager.status()))
    {
        return {};
    }
    auto const plan = manager.plan();
    if (plan.services.empty())
    {
        return {};
    }
    auto const& first = plan.services.begin()->second;
    if (first.program.empty())
    {
        return {};
    }
    platform::ProcessSpec spec;
    spec.program = first.program.front();
    spec.args = {"run", "supervisor", manager.data_dir().string()};
    // Its own words (why a service can't start, a lock it can't open) go beside the services' logs,
    // where the diagnostics gather them.
    auto const log = manager.data_dir() / core::LogsFolder / "supervisor.log";
    if (platform::create_private_dirs(log.parent_path()))
    {
        spec.out = platform::Stdio::append(log);
        spec.err = platform::Stdio::append(log);
        if (platform::start_detached(spec))
        {
            return {};
        }
    }
    // A log that can't be opened (a link planted at its name) costs the supervisor its words, not its
    // start; a program that can't run fails again here with its own error.
    spec.out = platform::Stdio::null();
    spec.err = platform::Stdio::null();
    return platform::start_detached(spec);
}

base::Result<void, std::string> request_restart(SupervisorServiceManager const& manager, std::string const& label)
{
    auto r = write_supervisor_request(manager.supervisor_dir(), label);
    if (!r)
    {
        return tl::unexpected(r.error().message);
    }
    return {};
}

} // namespace tillgrove::services
