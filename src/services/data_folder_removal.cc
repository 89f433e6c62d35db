#include "services/data_folder_removal.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/data_dir.h"
#include "platform/files.h"
#include "platform/folder_deletion.h"
#include "platform/random.h"
#include "services/installer.h"

namespace tillgrove::services
{

namespace fs = std::filesystem;

namespace
{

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

// Made lexically normal instead of resolved by the system, "link/.." would name the folder above the
// link while the system finds the folder above the link's target.
base::Result<DataFolder, std::string> resolve_folder(fs::path const& root)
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
        return DataFolder{std::move(real), true};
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
        return DataFolder{};
    }
    if (ec)
    {
        return unresolved(ec);
    }
    return DataFolder{parent / name, false};
}

// What only Tillgrove writes in its data folder, as paths within it: the window application's
// state.json, the install's lock and what an install leaves while it works, and in the supervisor
// folder the supervisor's plan, status and lock and the service manager's lock and requests. Entries
// of any kind count, as the deletion takes a link or a pipe there as it is.
std::vector<fs::path> written_only_by_tillgrove(fs::path const& root)
{
    std::vector<fs::path> paths{core::StateFile, core::InstallLockFile};
    auto const leftovers = install_leftovers(core::DataDir{root});
    paths.insert(paths.end(), leftovers.begin(), leftovers.end());
    for (auto const* name :
         {core::PlanFile, core::StatusFile, core::SupervisorLockFile, core::PlanLockFile, core::RequestsFolder})
    {
        paths.push_back(fs::path(core::SupervisorFolder) / name);
    }
    return paths;
}

// Looked at from each parent's side: nothing behind a mount point is asked, and a mount point on the
// way counts for nothing.
bool holds_what_only_tillgrove_writes(fs::path const& folder)
{
    auto const paths = written_only_by_tillgrove(folder);
    return std::any_of(paths.begin(),
                       paths.end(),
                       [&](fs::path const& path)
                       {
                           auto looked = platform::look_below(folder, path);
                           return looked && looked->look == platform::EntryLook::Present;
                       });
}

// Why the resolved folder must not be deleted wholesale, or none.
std::optional<std::string>
refusal_of(fs::path const& root, DataFolder const& folder, std::optional<fs::path> const& home)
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

} // namespace

std::string mount_point_left(fs::path const& point)
{
    return point.string() + " is a mount point, left in place with what it holds";
}

base::Result<DataFolder, std::string> checked_data_folder(fs::path const& root, std::optional<fs::path> const& home)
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

std::optional<std::string> data_folder_refusal(fs::path const& root, std::optional<fs::path> const& home)
{
    auto const folder = checked_data_folder(root, home);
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
        return FolderNotDeletedPrefix + mount_point_left(point);
    }
    if (!deleted->in_use.empty())
    {
        return FolderNotDeletedPrefix + (folder / deleted->in_use).string() + " is in use, left in place";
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
        // Gone from its place, but not yet deleted: the line says only that.
        return std::string(FolderBeingDeleted);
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

std::optional<std::string> delete_checked_folder(DataFolder const& folder, FolderDeletion how)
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

std::optional<std::string>
delete_data_folder(fs::path const& root, std::optional<fs::path> const& home, FolderDeletion how)
{
    auto const folder = checked_data_folder(root, home);
    if (!folder)
    {
        return FolderNotDeletedPrefix + folder.error();
    }
    return delete_checked_folder(*folder, how);
}

} // namespace tillgrove::services
