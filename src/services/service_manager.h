#pragma once

// The window side's handle on the background services and the login items. It never talks to the
// supervisor: it changes the plan, drops request files, reads the status, keeps the two login items
// and starts a supervisor when services are planned and no live one is seen.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "services/supervisor_files.h"

namespace tillgrove::services
{

// The login items: the supervisor for the data folder, and the window application in the background.
inline constexpr char const* ServicesLoginItem = "Tillgrove Services";
inline constexpr char const* AppLoginItem = "Tillgrove";

class ServiceManager
{
  public:
    virtual ~ServiceManager() = default;

    // Plans the service (replacing its label's earlier spec), sets the services login item, then asks
    // a live supervisor to restart the label or starts a supervisor. Stops at the first failure.
    [[nodiscard]] virtual base::Result<void> install(ServiceSpec const& spec) = 0;
    // Makes the window application start in the background at login. The label is not used.
    [[nodiscard]] virtual base::Result<void> enable_login_item(std::string const& label,
                                                               std::filesystem::path const& program) = 0;
    [[nodiscard]] virtual base::Result<void> restart(std::string const& label) = 0;
    // A fresh status lists the label as running.
    [[nodiscard]] virtual bool is_running(std::string const& label) = 0;
    // The window application's login item exists. The label is not used.
    [[nodiscard]] virtual bool login_item_enabled(std::string const& label) = 0;
    // The app label removes the window's login item; any other label leaves the plan, and the last
    // one also writes a stop request and removes the services login item (a login item that can't be
    // removed fails it, after the stop request). Neither stops nor waits.
    [[nodiscard]] virtual base::Result<void> remove(std::string const& label) = 0;

    // Asks the supervisor to stop and removes the services login item whatever the plan holds: for a
    // removal whose plan can't be saved (a full disk), so nothing runs or starts the services again.
    // The first failure is the error, after both were tried.
    [[nodiscard]] virtual base::Result<void> stop_services() { return {}; }
    // True when the plan, as read now, lists the label. Writes nothing.
    [[nodiscard]] virtual bool is_planned(std::string const& /*label*/) { return false; }
    // Removes the services login item alone, leaving the plan and the supervisor as they are.
    [[nodiscard]] virtual base::Result<void> remove_services_login_item() { return {}; }
    // True while a supervisor runs on this data folder, whatever its status says.
    [[nodiscard]] virtual bool supervisor_alive() { return false; }
    // Ends a supervisor that still runs although no service is planned any more (it missed its stop
    // request), and with it everything it started; waits for it at most `limit`. Does nothing while
    // services are planned.
    virtual void end_unplanned_supervisor(std::chrono::milliseconds /*limit*/) {}
};

// Changes of services.json are made under an advisory lock on supervisor/services.lock, so two
// processes (the window and the command-line uninstall) never lose each other's change nor share the
// temporary file. Safe to use from several threads and processes.
class SupervisorServiceManager final : public ServiceManager
{
  public:
    SupervisorServiceManager(std::filesystem::path supervisor_dir, std::filesystem::path data_dir)
        : supervisor_dir_(std::move(supervisor_dir))
        , data_dir_(std::move(data_dir))
        , files_(std::make_shared<SupervisorFiles>(supervisor_dir_))
    {
    }

    base::Result<void> install(ServiceSpec const& spec) override;
    base::Result<void> enable_login_item(std::string const& label, std::filesystem::path const& program) override;
    base::Result<void> restart(std::string const& label) override;
    bool is_running(std::string const& label) override;
    bool login_item_enabled(std::string const& label) override;
    base::Result<void> remove(std::string const& label) override;
    base::Result<void> stop_services() override;
    bool is_planned(std::string const& label) override;
    base::Result<void> remove_services_login_item() override;
    bool supervisor_alive() override;
    void end_unplanned_supervisor(std::chrono::milliseconds limit) override;

    std::filesystem::path const& supervisor_dir() const { return supervisor_dir_; }
    std::filesystem::path const& data_dir() const { return data_dir_; }
    // The plan and the status as read now, parsed again only when a file's text changed.
    [[nodiscard]] Plan plan() const { return files_->plan(); }
    [[nodiscard]] Status status() const { return files_->status(); }

  private:
    std::filesystem::path supervisor_dir_;
    std::filesystem::path data_dir_;
    std::shared_ptr<SupervisorFiles> files_;
};

// Starts `<program[0] of the first planned spec> run supervisor <data folder>` detached, unless the
// plan is empty, that program is empty or the status is fresh. What the supervisor writes is appended
// to "<data>/logs/supervisor.log" (to nothing when that log can't be opened). The error is the
// system's.
[[nodiscard]] base::Result<void> ensure_supervisor_running(SupervisorServiceManager const& manager);

// Writes a restart request for the label; the error as its text.
[[nodiscard]] base::Result<void, std::string> request_restart(SupervisorServiceManager const& manager,
                                                              std::string const& label);

} // namespace tillgrove::services
