#include "services/removal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/desktop.h"
#include "platform/files.h"
#include "platform/folder_deletion.h"
#include "platform/folders.h"
#include "platform/installation.h"
#include "platform/program_versions.h"
#include "services/labels.h"

namespace tillgrove::services
{

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace
{

// The engine's account database and the files SQLite keeps beside it while it writes: a journal
// left by an engine that was killed would be paired with the next, fresh database.
constexpr std::array<std::string_view, 6> GateAndEngineFiles{
    "engine/auth.db",
    "engine/auth.db-journal",
    "engine/auth.db-wal",
    "engine/auth.db-shm",
    "phones.json",
    "gate.json",
};

// The report as it grows: each line is told the moment it is added.
struct Lines
{
    Report report;
    ReportLine const& told;

    void add(std::string line)
    {
        if (told)
        {
            told(line);
        }
        report.push_back(std::move(line));
    }
};

// The credential store as one removal sees it. Once it couldn't be read it is not asked again: over a
// session bus that doesn't answer, every call would wait out its own timeout. The deletions it then
// can't make are said in one line.
class Credentials
{
  public:
    explicit Credentials(platform::SecretStore& store)
        : store_(store)
    {
    }

    // The value, or none when the entry is missing or the store can't be read.
    std::optional<std::string> get(std::string_view name)
    {
        if (unreached_)
        {
            return std::nullopt;
        }
        auto found = store_.find(name);
        if (!found)
        {
            unreached_ = found.error().message;
            return std::nullopt;
        }
        return std::move(*found);
    }

    void remove(std::initializer_list<char const*> names, Lines& lines)
    {
        if (!unreached_)
        {
            for (auto const* name : names)
            {
                store_.remove(name);
            }
        }
        else if (!said_)
        {
            said_ = true;
            lines.add(CredentialsNotDeletedPrefix + *unreached_);
        }
    }

    // Why the store can't be read, once a read found that; none while it answers.
    std::optional<std::string> const& unreached() const { return unreached_; }

  private:
    platform::SecretStore& store_;
    std::optional<std::string> unreached_; // why the store can't be read
    bool said_ = false;
};

// The folder's look as the removal's steps take it before the walk: a step never opens a path inside
// a mount it hasn't looked at, so what is mounted at the supervisor folder or the engine folder (a
// network mount whose server may hang) is left as it stands.
struct FolderLook
{
    // Why the removal writes nothing in the data folder: its refusal. None for a folder it may change.
    std::optional<std::string> refusal;
    // Why the supervisor folder is neither read nor written: a mount point there. None when it may be.
    std::optional<std::string> supervisor_mount;
};

// The mount point at or on the way to `name` in the data folder, as the deletion would name it; none
// when the look found none. A look that fails leaves the step to meet the failure itself.
std::optional<std::string> mount_at(fs::path const& root, fs::path const& name)
{
    auto looked = platform::look_below(root, name);
    if (!looked || looked->look != platform::EntryLook::BehindMount)
    {
        return std::nullopt;
    }
    return mount_point_left(root / looked->mount_point);
}

// True when the file `name` of the data folder is there to delete, and no mount stands on the way.
bool present_in(fs::path const& root, std::string_view name)
{
    auto looked = platform::look_below(root, fs::path(name));
    return looked && looked->look == platform::EntryLook::Present;
}

using ServiceItems = std::array<std::pair<std::string, char const*>, 4>;

// The service steps of a folder the removal may change: the plan loses each service, then the
// supervisor is asked to stop.
void remove_services(ServiceManager& services, ServiceItems const& items, Lines& lines)
{
    bool services_removed = true;
    for (auto const& [label, name] : items)
    {
        auto removed = services.remove(label);
        lines.add(removed ? "Removed the " + std::string(name)
                          : "Couldn't remove the " + std::string(name) + ": " + removed.error().message);
        services_removed = services_removed && (removed || label == app_label());
    }
    if (!services_removed)
    {
        // A plan that can't be saved (a full disk) still lists the services: the supervisor is asked to
        // stop all the same, and its login item goes, or it would run on and start again at login.
        (void)services.stop_services();
    }
}

// The service steps of a folder nothing may be written in (`why`): the window's login item goes, a
// service the plan lists (or every one, when the plan can't be read) stays planned and is said to, and
// a service not planned counts as removed. With none planned, the last one takes the services' login
// item, as its removal from the plan would.
void leave_services(
    ServiceManager& services, ServiceItems const& items, std::string const& why, bool plan_readable, Lines& lines)
{
    auto const planned = [&](std::string const& label)
    {
        return !plan_readable || services.is_planned(label);
    };
    auto const& last_service = items[items.size() - 2].first;
    bool const none_planned =
        std::none_of(items.begin(), items.end() - 1, [&](auto const& item) { return planned(item.first); });
    for (auto const& [label, name] : items)
    {
        base::Result<void> removed;
        if (label == app_label())
        {
            removed = services.remove(label);
        }
        else if (planned(label))
        {
            removed = base::fail(why);
        }
        else if (none_planned && label == last_service)
        {
            removed = services.remove_services_login_item();
        }
        lines.add(removed ? "Removed the " + std::string(name)
                          : "Couldn't remove the " + std::string(name) + ": " + removed.error().message);
    }
}

// The tray's images in the user's runtime folder, which the data folder's deletion doesn't reach: only
// the files the window writes there, then their folder when nothing else is in it. Nothing is said:
// the folder is emptied at logout anyway.
void remove_tray_images()
{
    auto const folder = core::runtime_tray_image_folder();
    std::error_code ec;
    if (!folder || !fs::is_directory(fs::symlink_status(*folder, ec)))
    {
        return;
    }
    for (int level = 0; level < core::TrayImageCount; ++level)
    {
        fs::remove(*folder / core::tray_image_name(level), ec);
    }
    // Only an empty folder is removed.
    fs::remove(*folder, ec);
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<Report> remove_installation(RemovalContext& context,
                                           RemovalTiming timing,
                                           ReportLine const& told,
                                           Credentials& credentials,
                                           FolderLook const& folder)
{
    Lines lines{{}, told};
    auto const labels = service_labels();
    ServiceItems const items{{
        {labels.connector, "connector"},
        {labels.gate, "helper"},
        {labels.engine, "engine"},
        {app_label(), "login item"},
    }};
    auto const untouched = folder.supervisor_mount ? folder.supervisor_mount : folder.refusal;
    if (untouched)
    {
        leave_services(context.services, items, *untouched, !folder.supervisor_mount, lines);
    }
    else
    {
        remove_services(context.services, items, lines);
    }

    // A token that can't be read is not a token that isn't there: the step it was needed for is said
    // not to have been made.
    auto token = credentials.get("platform-token");
    if (token && context.state.computer_id)
    {
        auto removed = co_await context.platform.remove_computer(*token, *context.state.computer_id);
        lines.add(removed ? std::string("Removed this computer's address")
                          : AddressNotRemovedPrefix + removed.error().sentence());
    }
    else if (credentials.unreached() && context.state.computer_id)
    {
        lines.add(AddressNotRemovedPrefix + *credentials.unreached());
    }

    // The supervisor finds the stop request on its next pass; its status says when the services are
    // down, and its process ends just after. Past the limit the removal goes on anyway, after ending
    // a supervisor that missed the request: left running, it would keep the services up and make
    // its folder again once the data folder is deleted.
    // Nothing was asked to stop in a folder the service steps left alone.
    auto const deadline = std::chrono::steady_clock::now() + timing.stop_limit;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (; !untouched;)
    {
        bool const running = context.services.is_running(labels.connector) ||
                             context.services.is_running(labels.gate) || context.services.is_running(labels.engine) ||
                             context.services.supervisor_alive();
        if (!running)
        {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            context.services.end_unplanned_supervisor(timing.end_limit);
            break;
        }
        timer.expires_after(timing.look_every);
        auto [ec] = co_await timer.async_wait(core::use_nothrow);
        if (ec)
        {
            break;
        }
    }

    for (auto const name : GateAndEngineFiles)
    {
        // A file that is already gone, or can't be deleted, leaves nothing more to do here; one behind
        // a mount point is left with the mount.
        if (!folder.refusal && present_in(context.data.root, name))
        {
            (void)platform::remove_file(context.data.root / name);
        }
    }
    credentials.remove({"tunnel-token", "engine-password", "control-key"}, lines);
    co_return std::move(lines.report);
}

} // namespace

net::awaitable<Report> remove_installation(RemovalContext& context, RemovalTiming timing, ReportLine const& told)
{
    Credentials credentials(context.secrets);
    FolderLook const folder{std::nullopt, mount_at(context.data.root, core::SupervisorFolder)};
    co_return co_await remove_installation(context, timing, told, credentials, folder);
}

net::awaitable<Report>
run_uninstall(RemovalContext& context, RemovalTiming timing, ReportLine const& told, FolderDeletion deletion)
{
    // The folder is judged before any step writes in it: one that isn't Tillgrove's is left as it was,
    // the gate's and the engine's files too, and no plan, lock or request is made in it.
    auto const home = platform::profile_folder();
    auto const folder = checked_data_folder(context.data.root, home);
    Credentials credentials(context.secrets);
    FolderLook look{folder ? std::nullopt : std::optional(folder.error()), std::nullopt};
    // Removing the services writes an empty plan and a stop request, which makes the supervisor folder
    // when there was none.
    bool had_supervisor_folder = true;
    if (!look.refusal)
    {
        auto const supervisor = platform::look_below(context.data.root, core::SupervisorFolder);
        had_supervisor_folder = !supervisor || supervisor->look != platform::EntryLook::Missing;
        look.supervisor_mount = mount_at(context.data.root, core::SupervisorFolder);
    }
    // Awaited on its own: GCC 12 mishandles a co_await inside a braced initializer.
    auto first = co_await remove_installation(context, timing, told, credentials, look);
    Lines lines{std::move(first), told};

    auto token = credentials.get("platform-token");
    if (token && context.state.device_id)
    {
        auto removed = co_await context.platform.remove_device(*token, *context.state.device_id);
        lines.add(removed ? std::string("Signed this computer out") : SignOutFailedPrefix + removed.error().sentence());
    }
    else if (credentials.unreached() && context.state.device_id)
    {
        lines.add(SignOutFailedPrefix + *credentials.unreached());
    }
    credentials.remove({"platform-token", "agent-api-key"}, lines);

    std::optional<std::string> line;
    if (!folder)
    {
        line = FolderNotDeletedPrefix + folder.error();
    }
    else if (folder->exists)
    {
        line = delete_checked_folder(*folder, deletion);
    }
    else
    {
        // A folder that wasn't there holds only what this removal made in it: checked again as it is now.
        line = delete_data_folder(context.data.root, home, deletion);
    }
    if (folder && line && line->starts_with(FolderNotDeletedPrefix) && !had_supervisor_folder)
    {
        // A folder left in place keeps nothing this removal made in it. The walk enters no mount; a
        // supervisor folder that can't be deleted now is only the empty plan and the stop request.
        (void)platform::delete_folder(folder->path / core::SupervisorFolder);
    }
    if (line)
    {
        lines.add(std::move(*line));
    }
    remove_tray_images();
    co_return std::move(lines.report);
}
TG_FRAME_DELETE_WARNING_ON

std::optional<std::string> remove_installed_app(base::Result<fs::path> const& program)
{
    if (!program)
    {
        return std::nullopt;
    }
    auto removed = platform::remove_installed_program(*program);
    if (!removed)
    {
        return std::nullopt;
    }
    return *removed ? std::string(AppRemoved) : AppNotRemovedPrefix + removed->error().message;
}

int cli_uninstall(platform::SecretStore& secrets)
{
    auto const data = core::data_dir();
    auto const state = core::load_state(data.root / core::StateFile);
    auto platform = core::platform_from_env();
    if (!platform)
    {
        std::fprintf(stderr, "%s\n", platform.error().message.c_str());
        return 1;
    }
    SupervisorServiceManager services(data.root / core::SupervisorFolder, data.root);
    Report report;
    try
    {
        net::io_context runtime;
        RemovalContext context{**platform, services, secrets, data, state};
        std::exception_ptr failed;
        net::co_spawn(runtime,
                      run_uninstall(context),
                      [&](std::exception_ptr const& e, Report lines)
                      {
                          failed = e;
                          report = std::move(lines);
                      });
        runtime.run();
        if (failed)
        {
            std::rethrow_exception(failed);
        }
    }
    catch (std::exception const& e)
    {
        std::fprintf(stderr, "runtime: %s\n", e.what());
        return 1;
    }
    // An installed program goes last, with its launcher, icon and command: nothing else on the computer
    // starts it any more.
    if (auto line = remove_installed_app(platform::program_path()))
    {
        report.push_back(std::move(*line));
    }
    for (auto const& line : report)
    {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace tillgrove::services
