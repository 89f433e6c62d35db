#include "services/removal.h"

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

  private:
    platform::SecretStore& store_;
    std::optional<std::string> unreached_; // why the store can't be read
    bool said_ = false;
};

// Whether the gate's and the engine's files are deleted from the data folder.
enum class FolderFiles
{
    Delete,
    Keep,
};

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
net::awaitable<Report> remove_installation(
    RemovalContext& context, RemovalTiming timing, ReportLine const& told, Credentials& credentials, FolderFiles files)
{
    Lines lines{{}, told};
    auto const labels = service_labels();
    std::array<std::pair<std::string, char const*>, 4> const items{{
        {labels.connector, "connector"},
        {labels.gate, "helper"},
        {labels.engine, "engine"},
        {app_label(), "login item"},
    }};
    bool services_removed = true;
    for (auto const& [label, name] : items)
    {
        auto removed = context.services.remove(label);
        lines.add(removed ? "Removed the " + std::string(name)
                          : "Couldn't remove the " + std::string(name) + ": " + removed.error().message);
        services_removed = services_removed && (removed || label == app_label());
    }
    if (!services_removed)
    {
        // A plan that can't be saved (a full disk) still lists the services: the supervisor is asked to
        // stop all the same, and its login item goes, or it would run on and start again at login.
        (void)context.services.stop_services();
    }

    auto token = credentials.get("platform-token");
    if (token && context.state.computer_id)
    {
        auto removed = co_await context.platform.remove_computer(*token, *context.state.computer_id);
        lines.add(removed ? std::string("Removed this computer's address")
                          : "Couldn't remove this computer's address: " + removed.error().sentence());
    }

    // The supervisor finds the stop request on its next pass; its status says when the services are
    // down, and its process ends just after. Past the limit the removal goes on anyway, after ending
    // a supervisor that missed the request: left running, it would keep the services up and make
    // its folder again once the data folder is deleted.
    auto const deadline = std::chrono::steady_clock::now() + timing.stop_limit;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;)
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

    if (files == FolderFiles::Delete)
    {
        for (auto const name : GateAndEngineFiles)
        {
            // A file that is already gone, or can't be deleted, leaves nothing more to do here.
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
    co_return co_await remove_installation(context, timing, told, credentials, FolderFiles::Delete);
}

net::awaitable<Report>
run_uninstall(RemovalContext& context, RemovalTiming timing, ReportLine const& told, FolderDeletion deletion)
{
    // The folder is judged before anything in it is deleted: one that isn't Tillgrove's keeps every
    // file, the gate's and the engine's too.
    auto const home = platform::profile_folder();
    auto const folder = checked_data_folder(context.data.root, home);
    // Removing the services writes an empty plan and a stop request, which makes the supervisor
    // folder when there was none.
    std::error_code ec;
    auto const supervisor = context.data.root / core::SupervisorFolder;
    bool const had_supervisor_folder = fs::symlink_status(supervisor, ec).type() != fs::file_type::not_found;
    Credentials credentials(context.secrets);
    // Awaited on its own: GCC 12 mishandles a co_await inside a braced initializer.
    auto first = co_await remove_installation(
        context, timing, told, credentials, folder ? FolderFiles::Delete : FolderFiles::Keep);
    Lines lines{std::move(first), told};

    auto token = credentials.get("platform-token");
    if (token && context.state.device_id)
    {
        auto removed = co_await context.platform.remove_device(*token, *context.state.device_id);
        lines.add(removed ? std::string("Signed this computer out")
                          : "Couldn't sign this computer out: " + removed.error().sentence());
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
    if (line && line->starts_with(FolderNotDeletedPrefix) && !had_supervisor_folder)
    {
        // A folder that is not Tillgrove's to delete keeps nothing this removal made in it.
        fs::remove_all(supervisor, ec);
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
