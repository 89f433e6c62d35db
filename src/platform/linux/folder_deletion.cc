#include "platform/folder_deletion.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/linux/spawn.h"
#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

namespace
{

// Where an entry stands: its mount (when the kernel tells it) and its device, and whether it is a folder.
struct Place
{
    std::uint64_t mount = 0;
    bool has_mount = false;
    std::uint32_t dev_major = 0;
    std::uint32_t dev_minor = 0;
    bool folder = false;
};

// The entry `name` in `dir`, or `dir` itself for "" with AT_EMPTY_PATH; a link is looked at, not
// followed. Only what the system knows without asking a file system's server: the type never changes
// and the mount and device aren't the file system's to tell, while a mount whose server hangs would
// hang the look. 0 or the errno.
int look(int dir, char const* name, int flags, Place& place)
{
    struct statx stx
    {
    };
    if (::statx(dir,
                name,
                flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_MNT_ID,
                &stx) != 0)
    {
        return errno;
    }
    place.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
    place.mount = stx.stx_mnt_id;
    place.dev_major = stx.stx_dev_major;
    place.dev_minor = stx.stx_dev_minor;
    place.folder = S_ISDIR(stx.stx_mode);
    return 0;
}

// The device alone misses a bind mount of the same file system; kernels before 5.8 tell no mount.
bool same_mount(Place const& a, Place const& b)
{
    return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor &&
           (!a.has_mount || !b.has_mount || a.mount == b.mount);
}

// One deletion's progress. In a process of its own `left` is null: nothing there may allocate.
struct Walk
{
    int first_error = 0;
    // Entries left in place so far: mount points, folders too deep and failures. A folder above one
    // stays too.
    std::size_t kept = 0;
    // The names from the folder down to the entry at hand; the deepest is an entry of a folder
    // MaxFolderDepth levels down.
    std::array<char const*, MaxFolderDepth + 1> names{};
    DeletedFolder* left = nullptr;

    void failed(int err)
    {
        ++kept;
        if (first_error == 0)
        {
            first_error = err;
        }
    }

    // A mount point at names[0..depth).
    void mounted(int depth)
    {
        ++kept;
        if (left != nullptr)
        {
            left->mounts_left.push_back(below(depth));
        }
    }

    // A file at names[0..depth) that its file system keeps while it is in use (NFS's ".nfs…" files of a
    // file still open).
    void in_use(int depth)
    {
        ++kept;
        if (left != nullptr && left->in_use.empty())
        {
            left->in_use = below(depth);
        }
    }

    // A folder at names[0..depth), below the levels walked.
    void too_deep(int depth)
    {
        ++kept;
        if (left != nullptr && left->too_deep.empty())
        {
            left->too_deep = below(depth);
        }
    }

    std::filesystem::path below(int depth) const
    {
        std::filesystem::path path;
        for (int i = 0; i < depth; ++i)
        {
            path /= names[static_cast<std::size_t>(i)];
        }
        return path;
    }
};

// Unlinks the entry `name`, the one at names[depth] in the folder `dir` on the mount `at`, which isn't
// a folder as far as is known. One that refuses with EBUSY is left: a mount point when it stands on
// another mount, else a file in use. False when it is a folder after all.
bool unlink_file(int dir, char const* name, Place const& at, int depth, Walk& walk)
{
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
    {
        return true;
    }
    int const err = errno;
    if (err == EISDIR)
    {
        return false;
    }
    if (err != EBUSY)
    {
        walk.failed(err);
        return true;
    }
    Place place;
    if (look(dir, name, 0, place) == 0 && same_mount(place, at))
    {
        walk.in_use(depth + 1);
    }
    else
    {
        walk.mounted(depth + 1);
    }
    return true;
}

// Deletes what the open folder `dir` holds; entries on another mount than `at` are left.
void empty_folder(int dir, Place const& at, Walk& walk, int depth)
{
    alignas(8) char buffer[4096];
    for (;;)
    {
        auto const n = ::getdents64(dir, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            walk.failed(errno);
            return;
        }
        if (n == 0)
        {
            return;
        }
        for (ssize_t offset = 0; offset < n;)
        {
            auto const* entry = reinterpret_cast<struct dirent64 const*>(buffer + offset);
            offset += entry->d_reclen;
            char const* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            {
                continue;
            }
            walk.names[static_cast<std::size_t>(depth)] = name;
            // What the folder's listing tells of a file is enough to unlink it.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && unlink_file(dir, name, at, depth, walk))
            {
                continue;
            }
            Place place;
            if (int err = look(dir, name, 0, place); err != 0)
            {
                if (err != ENOENT)
                {
                    walk.failed(err);
                }
                continue;
            }
            if (!same_mount(place, at))
            {
                walk.mounted(depth + 1);
                continue;
            }
            if (!place.folder)
            {
                if (!unlink_file(dir, name, at, depth, walk))
                {
                    walk.failed(EISDIR);
                }
                continue;
            }
            if (depth + 1 > MaxFolderDepth)
            {
                walk.too_deep(depth + 1);
                continue;
            }
            int const inner = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
            {
                if (errno != ENOENT)
                {
                    walk.failed(errno);
                }
                continue;
            }
            // Looked at again through the descriptor: a folder swapped for a mount point meanwhile is
            // still not entered.
            Place opened;
            if (int err = look(inner, "", AT_EMPTY_PATH, opened); err != 0 || !same_mount(opened, at))
            {
                err != 0 ? walk.failed(err) : walk.mounted(depth + 1);
                ::close(inner);
                continue;
            }
            auto const kept_before = walk.kept;
            empty_folder(inner, at, walk, depth + 1);
            ::close(inner);
            if (walk.kept == kept_before && ::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
            {
                walk.failed(errno);
            }
        }
    }
}

// Deletes the folder `name` in the folder `parent`. 0 or the errno that fails it as a whole.
int delete_named(char const* parent, char const* name, Walk& walk)
{
    int const above = ::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (above < 0)
    {
        return errno;
    }
    // A mount point there is left unopened; a folder is looked at again once open, as inside.
    Place outer;
    Place named;
    int err = look(above, "", AT_EMPTY_PATH, outer);
    if (err == 0)
    {
        err = look(above, name, 0, named);
    }
    if (err == 0 && !named.folder)
    {
        err = ENOTDIR;
    }
    if (err == 0 && !same_mount(named, outer))
    {
        walk.mounted(0);
    }
    else if (err == 0)
    {
        int const top = ::openat(above, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Place here;
        err = top < 0 ? errno : look(top, "", AT_EMPTY_PATH, here);
        if (err == 0)
        {
            same_mount(here, outer) ? empty_folder(top, here, walk, 0) : walk.mounted(0);
        }
        if (top >= 0)
        {
            ::close(top);
        }
    }
    if (err == 0 && walk.kept == 0 && ::unlinkat(above, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    {
        walk.failed(errno);
    }
    ::close(above);
    return err;
}

// The folder's parent and name, kept in the caller's memory for a process of its own.
struct Named
{
    std::string parent;
    std::string name;
};

Named named(std::filesystem::path const& path)
{
    auto folder = path;
    if (!folder.has_filename() && folder.has_parent_path())
    {
        folder = folder.parent_path();
    }
    auto parent = folder.parent_path();
    return Named{parent.empty() ? std::string(".") : parent.string(), folder.filename().string()};
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line break and backslash as three octal
// digits after a backslash.
std::string unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        auto const octal = [&](std::size_t at)
        {
            return field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3))
        {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        }
        else
        {
            text += field[i];
        }
    }
    return text;
}

} // namespace

bool holds_mount_point(std::filesystem::path const& path)
{
    auto const table = read_file("/proc/self/mountinfo");
    if (!table)
    {
        return false;
    }
    auto const folder = path.lexically_normal();
    std::istringstream lines(*table);
    for (std::string line; std::getline(lines, line);)
    {
        // The fifth field is the mount point.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i)
        {
        }
        auto const point = std::filesystem::path(unescaped(field)).lexically_normal();
        auto const below = point.lexically_relative(folder);
        if (!below.empty() && *below.begin() != "..")
        {
            return true;
        }
    }
    return false;
}

base::Result<LookedEntry> look_below(std::filesystem::path const& root, std::filesystem::path const& below)
{
    Place top;
    if (int err = look(AT_FDCWD, root.c_str(), 0, top); err != 0)
    {
        return err == ENOENT || err == ENOTDIR ? base::Result<LookedEntry>(LookedEntry{}) : os_error(err);
    }
    auto path = root;
    std::filesystem::path walked;
    for (auto const& name : below)
    {
        // Every name but the last must be a folder to go on; a link there is not followed.
        if (!top.folder)
        {
            return LookedEntry{};
        }
        path /= name;
        walked /= name;
        Place place;
        if (int err = look(AT_FDCWD, path.c_str(), 0, place); err != 0)
        {
            return err == ENOENT || err == ENOTDIR ? base::Result<LookedEntry>(LookedEntry{}) : os_error(err);
        }
        if (!same_mount(place, top))
        {
            return LookedEntry{EntryLook::BehindMount, walked};
        }
        top.folder = place.folder;
    }
    return LookedEntry{EntryLook::Present, {}};
}

base::Result<DeletedFolder> delete_folder(std::filesystem::path const& path)
{
    auto const [parent, name] = named(path);
    DeletedFolder deleted;
    Walk walk;
    walk.left = &deleted;
    if (int err = delete_named(parent.c_str(), name.c_str(), walk); err != 0)
    {
        return os_error(err);
    }
    if (walk.first_error != 0)
    {
        return os_error(walk.first_error);
    }
    return deleted;
}

base::Result<void> delete_folder_detached(std::filesystem::path const& path)
{
    auto const folder = named(path);
    return run_detached(
        [](void const* arg)
        {
            auto const& [parent, name] = *static_cast<Named const*>(arg);
            Walk walk;
            (void)delete_named(parent.c_str(), name.c_str(), walk);
        },
        &folder);
}

} // namespace tillgrove::platform
