#include "services/removal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <initializer_list>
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
#include "core/desktop.h"
#include "platform/files.h"
#include "platform/folder_deletion.h"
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

// The data folder as every step of its deletion sees it: the system resolves each link, "." and ".."
// of its path once, and every check, the move aside and the deletion then use that one path. Made
// lexically normal instead, "link/.." would name the folder above the link while the system finds the
// folder above the link's target.
struct Folder
{
    fs::path path; // absolute and resolved; empty when neither the folder nor its parent is there
    bool exists = false;
};

base::Result<Folder, std::string> resolve_folder(fs::path const& root)
{
    if (root.empty() || root.lexically_normal() == ".")
    {
        return tl::unexpected(std::string("the data folder is the current folder, not a folder of Tillgrove's own"));
    }
    auto const unresolved = [&](std::error_code const& ec)
    {
        return tl::unexpected(root.string() + " can't be resolved: " + ec.message());
    };
    std::error_code ec;
    auto written = fs::absolute(root, ec);
    if (ec)
    {
        return unresolved(ec);
    }
    // A separator or a "." at the end would have the system follow a link there.
    while ((!written.has_filename() || written.filename() == ".") && written.has_relative_path())
    {
        written = written.parent_path();
    }
    if (fs::symlink_status(written, ec).type() == fs::file_type::symlink)
    {
        return tl::unexpected(root.string() + " is a link, not a folder");
    }
    auto real = fs::canonical(written, ec);
    if (!ec)
    {
        if (!fs::is_directory(fs::symlink_status(real, ec)))
        {
            return tl::unexpected(root.string() + " is not a folder");
        }
        return Folder{std::move(real), true};
    }
    bool const missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    // Only the folder's own name may be missing: a step up or in place from nothing resolves to nothing.
    auto const name = written.filename();
    if (!missing || name == "." || name == "..")
    {
        return unresolved(ec);
    }
    auto parent = fs::canonical(written.parent_path(), ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    {
        return Folder{};
    }
    if (ec)
    {
        return unresolved(ec);
    }
    return Folder{parent / name, false};
}

// What only Tillgrove writes in its data folder: the window application's state.json, and in the
// supervisor folder the supervisor's plan, status and lock and the service manager's lock and requests.
// Entries of any kind count, as the deletion takes a link or a pipe there as it is.
constexpr std::array<std::string_view, 5> SupervisorEntries{
    "services.json",
    "status.json",
    "supervisor.lock",
    "services.lock",
    "requests",
};

bool holds_what_only_tillgrove_writes(fs::path const& folder)
{
    std::error_code ec;
    if (fs::symlink_status(folder / core::StateFile, ec).type() != fs::file_type::not_found && !ec)
    {
        return true;
    }
    auto const supervisor = folder / core::SupervisorFolder;
    if (fs::symlink_status(supervisor, ec).type() != fs::file_type::directory)
    {
        return false;
    }
    return std::any_of(SupervisorEntries.begin(),
                       SupervisorEntries.end(),
                       [&](std::string_view name)
                       {
                           std::error_code entry_ec;
                           return fs::symlink_status(supervisor / name, entry_ec).type() != fs::file_type::not_found &&
                                  !entry_ec;
                       });
}

// Why the resolved folder must not be deleted wholesale, or none.
std::optional<std::string> refusal_of(fs::path const& root, Folder const& folder, std::optional<fs::path> const& home)
{
    if (!folder.exists)
    {
        return std::nullopt;
    }
    auto const& real = folder.path;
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
    std::error_code ec;
    bool empty = true;
    for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec))
    {
        empty = false;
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
    // Names such as logs, engine or git are anyone's: the folder must also hold what only Tillgrove
    // writes. An empty folder has nothing to lose.
    if (!empty && !holds_what_only_tillgrove_writes(real))
    {
        return root.string() + " holds neither Tillgrove's state.json nor its supervisor files";
    }
    return std::nullopt;
}

// The resolved folder when the checks take it for Tillgrove's own, else why not.
base::Result<Folder, std::string> checked_folder(fs::path const& root, std::optional<fs::path> const& home)
{
    auto folder = resolve_folder(root);
    if (!folder)
    {
        return folder;
    }
    if (auto refusal = refusal_of(root, *folder, home))
    {
        return tl::unexpected(std::move(*refusal));
    }
    return folder;
}

} // namespace

std::optional<std::string> data_folder_refusal(fs::path const& root, std::optional<fs::path> const& home)
{
    auto const folder = checked_folder(root, home);
    return folder ? std::nullopt : std::optional(folder.error());
}

namespace
{

// The random part of a deletion folder's name, in bytes; each is two hexadecimal digits.
constexpr std::size_t DeletionNameBytes = 8;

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

// The deletion folders beside the resolved data folder `folder`.
std::vector<fs::path> deletion_folders_beside(fs::path const& folder)
{
    auto const prefix = folder.filename().string() + DeletingInfix;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec))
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

// The report line of a waited deletion of `folder`, which now stands at `at`.
std::optional<std::string> deletion_line(fs::path const& folder, fs::path const& at)
{
    auto deleted = platform::delete_folder(at);
    if (!deleted && deleted.error().code == base::ErrorCode::NotFound)
    {
        return std::nullopt;
    }
    if (!deleted)
    {
        return FolderNotDeletedPrefix + deleted.error().message;
    }
    if (!deleted->mounts_left.empty())
    {
        // What is mounted is someone else's to keep, and so are the folders that lead to it.
        auto const point = deleted->mounts_left.front().empty() ? folder : folder / deleted->mounts_left.front();
        return FolderNotDeletedPrefix + point.string() + " is a mount point, left in place with what it holds";
    }
    if (!deleted->too_deep.empty())
    {
        return FolderNotDeletedPrefix + (folder / deleted->too_deep).string() + ": " +
               std::make_error_code(std::errc::filename_too_long).message();
    }
    return std::string(FolderDeleted);
}

// Moves the resolved folder aside and deletes it there. The move is one rename in the same parent
// folder, so the data folder is gone from its place at once, whether the deletion after it takes a
// moment or minutes.
std::optional<std::string> move_aside_and_delete(fs::path const& folder, FolderDeletion how)
{
    // A deletion that leaves something mounted in place is waited for, so that its line says so.
    if (platform::holds_mount_point(folder))
    {
        how = FolderDeletion::Wait;
    }
    auto const aside =
        folder.parent_path() / (folder.filename().string() + DeletingInfix + platform::random_hex(DeletionNameBytes));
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
        return deletion_line(folder, folder);
    }
    if (how == FolderDeletion::InBackground && platform::delete_folder_detached(aside))
    {
        return std::string(FolderDeleted);
    }
    // Waited for, or no process could be started to do it.
    auto line = deletion_line(folder, aside);
    if (!line || *line == FolderDeleted)
    {
        return std::string(FolderDeleted);
    }
    // What is left goes back where the user knows it; when even that fails it stays aside, and the
    // next start or uninstall deletes it.
    std::error_code back;
    fs::rename(aside, folder, back);
    return line;
}

} // namespace

std::vector<fs::path> deletion_folders(fs::path const& root)
{
    auto const folder = resolve_folder(root);
    if (!folder || folder->path.empty())
    {
        return {};
    }
    return deletion_folders_beside(folder->path);
}

void delete_leftover_folders(fs::path const& root)
{
    for (auto const& folder : deletion_folders(root))
    {
        // One that can't be started now is tried again at the next start.
        (void)platform::delete_folder_detached(folder);
    }
}

namespace
{

// Deletes the resolved folder the checks took for Tillgrove's, and the leftovers of earlier deletions
// beside it.
std::optional<std::string> delete_checked_folder(Folder const& folder, FolderDeletion how)
{
    if (folder.path.empty())
    {
        return std::nullopt;
    }
    // Listed before this deletion moves the folder beside them.
    auto const leftovers = deletion_folders_beside(folder.path);
    std::optional<std::string> line;
    if (folder.exists)
    {
        line = move_aside_and_delete(folder.path, how);
    }
    for (auto const& leftover : leftovers)
    {
        // An earlier removal's report already said what became of its folder; a leftover that can't be
        // deleted now is tried again next time.
        if (how == FolderDeletion::Wait)
        {
            (void)platform::delete_folder(leftover);
        }
        else
        {
            (void)platform::delete_folder_detached(leftover);
        }
    }
    return line;
}

} // namespace

std::optional<std::string>
delete_data_folder(fs::path const& root, std::optional<fs::path> const& home, FolderDeletion how)
{
    auto const folder = checked_folder(root, home);
    if (!folder)
    {
        return FolderNotDeletedPrefix + folder.error();
    }
    return delete_checked_folder(*folder, how);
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
    auto const folder = checked_folder(context.data.root, home);
    // Removing the services writes an empty plan and a stop request, which makes the supervisor
    // folder when there was none.
    std::error_code ec;
    auto const supervisor = context.data.root / "supervisor";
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
