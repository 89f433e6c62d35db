#include "services/removal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/data_dir.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/installation.h"
#include "platform/program_versions.h"
#include "platform/random.h"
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

// True when `outer` is `inner` or one of the folders above it. Both are absolute and normal.
bool holds(fs::path const& outer, fs::path const& inner)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
    {
        if (o->empty() && std::next(o) == outer.end())
        {
            // The empty last element of a path with a trailing separator.
            break;
        }
        if (i == inner.end() || *o != *i)
        {
            return false;
        }
    }
    return true;
}

fs::path resolved(fs::path const& path)
{
    std::error_code ec;
    auto real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : real.lexically_normal();
}

} // namespace

std::optional<std::string> data_folder_refusal(fs::path const& root, std::optional<fs::path> const& home)
{
    if (root.empty() || root.lexically_normal() == ".")
    {
        return "the data folder is the current folder, not a folder of Tillgrove's own";
    }
    std::error_code ec;
    auto const kind = fs::symlink_status(root, ec).type();
    if (kind == fs::file_type::symlink)
    {
        return root.string() + " is a link, not a folder";
    }
    if (kind != fs::file_type::directory)
    {
        // A missing folder has nothing to refuse; anything else is not a folder Tillgrove made.
        return kind == fs::file_type::not_found ? std::nullopt
                                                : std::optional<std::string>(root.string() + " is not a folder");
    }
    auto const real = resolved(root);
    if (real == real.root_path())
    {
        return root.string() + " is the top of the file system";
    }
    if (home)
    {
        auto const real_home = resolved(*home);
        if (real == real_home)
        {
            return root.string() + " is your home folder";
        }
        if (holds(real, real_home))
        {
            return root.string() + " holds your home folder";
        }
    }
    // A folder under Tillgrove's own name is Tillgrove's; any other must hold only what Tillgrove makes,
    // so a data folder pointed at someone else's folder never takes their files with it.
    if (real.filename() == core::AppFolderName)
    {
        return std::nullopt;
    }
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    {
        auto const name = it->path().filename().string();
        if (!core::is_own_entry(name))
        {
            return root.string() + " holds " + name + ", which isn't Tillgrove's";
        }
    }
    if (ec)
    {
        return ec.message();
    }
    return std::nullopt;
}

namespace
{

// The random part of a deletion folder's name, in bytes; each is two hexadecimal digits.
constexpr std::size_t DeletionNameBytes = 8;

// The data folder's own path without a trailing separator, so that its name is its last component.
fs::path folder_itself(fs::path const& root)
{
    auto path = root.lexically_normal();
    if (!path.has_filename() && path.has_parent_path())
    {
        path = path.parent_path();
    }
    return path;
}

fs::path parent_of(fs::path const& folder)
{
    return folder.has_parent_path() ? folder.parent_path() : fs::path(".");
}

bool is_deletion_name(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * DeletionNameBytes)
    {
        return false;
    }
    name.remove_prefix(prefix.size());
    return std::all_of(
        name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> delete_in_place(fs::path const& root)
{
    // remove_all deletes a link inside the folder, never what it points to (npm leaves links in
    // engine/node_modules/.bin).
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec == std::errc::no_such_file_or_directory)
    {
        return std::nullopt;
    }
    if (ec)
    {
        return FolderNotDeletedPrefix + ec.message();
    }
    return std::string(FolderDeleted);
}

// Moves the folder aside and deletes it there. The move is one rename in the same parent folder, so the
// data folder is gone from its place at once, whether the deletion after it takes a moment or minutes.
std::optional<std::string> move_aside_and_delete(fs::path const& root, FolderDeletion how)
{
    auto const folder = folder_itself(root);
    auto const aside =
        parent_of(folder) / (folder.filename().string() + DeletingInfix + platform::random_hex(DeletionNameBytes));
    std::error_code ec;
    fs::rename(folder, aside, ec);
    if (ec == std::errc::no_such_file_or_directory)
    {
        return std::nullopt;
    }
    if (ec)
    {
        // A folder that can't be moved (a mount point, a parent this user may not change) is deleted
        // where it stands.
        return delete_in_place(root);
    }
    if (how == FolderDeletion::InBackground && platform::delete_folder_detached(aside))
    {
        return std::string(FolderDeleted);
    }
    // Waited for, or no process could be started to do it.
    fs::remove_all(aside, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory)
    {
        return std::string(FolderDeleted);
    }
    // What is left goes back where the user knows it; when even that fails it stays aside, and the
    // next start or uninstall deletes it.
    std::error_code back;
    fs::rename(aside, folder, back);
    return FolderNotDeletedPrefix + ec.message();
}

} // namespace

std::vector<fs::path> deletion_folders(fs::path const& root)
{
    auto const folder = folder_itself(root);
    auto const prefix = folder.filename().string() + DeletingInfix;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent_of(folder), ec), end; !ec && it != end; it.increment(ec))
    {
        std::error_code kind_ec;
        if (is_deletion_name(it->path().filename().string(), prefix) &&
            it->symlink_status(kind_ec).type() == fs::file_type::directory)
        {
            found.push_back(it->path());
        }
    }
    return found;
}

void delete_leftover_folders(fs::path const& root)
{
    for (auto const& folder : deletion_folders(root))
    {
        // One that can't be started now is tried again at the next start.
        (void)platform::delete_folder_detached(folder);
    }
}

std::optional<std::string>
delete_data_folder(fs::path const& root, std::optional<fs::path> const& home, FolderDeletion how)
{
    if (auto refusal = data_folder_refusal(root, home))
    {
        return FolderNotDeletedPrefix + *refusal;
    }
    // Listed before this deletion moves the folder beside them.
    auto const leftovers = deletion_folders(root);
    std::optional<std::string> line;
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() != fs::file_type::not_found)
    {
        line = move_aside_and_delete(root, how);
    }
    for (auto const& folder : leftovers)
    {
        // An earlier removal's report already said what became of its folder; a leftover that can't be
        // deleted now is tried again next time.
        if (how == FolderDeletion::Wait)
        {
            fs::remove_all(folder, ec);
        }
        else
        {
            (void)platform::delete_folder_detached(folder);
        }
    }
    return line;
}

namespace
{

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

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<Report> remove_installation(RemovalContext& context, RemovalTiming timing, ReportLine const& told)
{
    Lines lines{{}, told};
    auto const labels = service_labels();
    std::array<std::pair<std::string, char const*>, 4> const items{{
        {labels.connector, "connector"},
        {labels.gate, "helper"},
        {labels.engine, "engine"},
        {app_label(), "login item"},
    }};
    for (auto const& [label, name] : items)
    {
        auto removed = context.services.remove(label);
        lines.add(removed ? "Removed the " + std::string(name)
                          : "Couldn't remove the " + std::string(name) + ": " + removed.error().message);
    }

    auto token = context.secrets.get("platform-token");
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

    for (auto const name : GateAndEngineFiles)
    {
        // A file that is already gone, or can't be deleted, leaves nothing more to do here.
        (void)platform::remove_file(context.data.root / name);
    }
    for (auto const* name : {"tunnel-token", "engine-password", "control-key"})
    {
        context.secrets.remove(name);
    }
    co_return std::move(lines.report);
}

net::awaitable<Report>
run_uninstall(RemovalContext& context, RemovalTiming timing, ReportLine const& told, FolderDeletion deletion)
{
    // Removing the services writes an empty plan and a stop request, which makes the supervisor
    // folder when there was none.
    std::error_code ec;
    auto const supervisor = context.data.root / "supervisor";
    bool const had_supervisor_folder = fs::symlink_status(supervisor, ec).type() != fs::file_type::not_found;
    // Awaited on its own: GCC 12 mishandles a co_await inside a braced initializer.
    auto first = co_await remove_installation(context, timing, told);
    Lines lines{std::move(first), told};

    auto token = context.secrets.get("platform-token");
    if (token && context.state.device_id)
    {
        auto removed = co_await context.platform.remove_device(*token, *context.state.device_id);
        lines.add(removed ? std::string("Signed this computer out")
                          : "Couldn't sign this computer out: " + removed.error().sentence());
    }
    context.secrets.remove("platform-token");
    context.secrets.remove("agent-api-key");

    auto line = delete_data_folder(context.data.root, platform::profile_folder(), deletion);
    if (line && line->starts_with(FolderNotDeletedPrefix) && !had_supervisor_folder)
    {
        // A folder that is not Tillgrove's to delete keeps nothing this removal made in it.
        fs::remove_all(supervisor, ec);
    }
    if (line)
    {
        lines.add(std::move(*line));
    }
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
    auto const state = core::load_state(data.root / "state.json");
    auto platform = core::platform_from_env();
    if (!platform)
    {
        std::fprintf(stderr, "%s\n", platform.error().message.c_str());
        return 1;
    }
    SupervisorServiceManager services(data.root / "supervisor", data.root);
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
