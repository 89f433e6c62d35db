#pragma once

// Deleting a folder with everything in it, and nothing that only stands in it: a link is deleted, never
// followed, and nothing mounted inside (another file system, or a bind mount of the same one) is
// entered. A mount point is told apart from its parent by its mount, not by its device, so a bind
// mount of a folder of the same file system is found too. A folder is looked at from its parent's side
// before it is opened, with what the system already knows of it, so a mount whose server no longer
// answers is left without a word to that server. A file is unlinked without a look: one that refuses
// to go as busy is looked at then, and left as a mount point or as a file in use.

#include <filesystem>
#include <vector>

#include "base/result.h"

namespace tillgrove::platform
{

struct DeletedFolder
{
    // The mount points met and left in place with everything in them, as paths below the folder (the
    // empty path: the folder itself, whose contents are then left whole). While there is one, the
    // folders above it stay too.
    std::vector<std::filesystem::path> mounts_left;
    // The first file left because its file system refused to delete it while it is in use (EBUSY on
    // the file's own mount), as a path below the folder; empty when none. The folders above it stay too.
    std::filesystem::path in_use;
    // The first folder left for lying more than MaxFolderDepth levels below the folder, with everything in
    // it, as a path below the folder; empty when none. The folders above it stay too.
    std::filesystem::path too_deep;
};

// How many levels of folders below the folder are deleted.
inline constexpr int MaxFolderDepth = 256;

// Deletes the folder at `path` (absolute, its links already resolved; a link there is refused) and
// everything in it as above. Goes on past an entry that can't be deleted; the first such failure is
// the error, in the system's words. A missing folder fails with ErrorCode::NotFound.
[[nodiscard]] base::Result<DeletedFolder> delete_folder(std::filesystem::path const& path);

// The same deletion in a process of its own, which outlives the caller; nothing reports how it ends.
// Fails with the system's text when the process can't be started.
[[nodiscard]] base::Result<void> delete_folder_detached(std::filesystem::path const& path);

// How an entry below a folder stands, looked at as delete_folder looks at one.
enum class EntryLook
{
    // Neither it nor a folder on the way is there, or something on the way is not a folder.
    Missing,
    // It is there, on the folder's own mount.
    Present,
    // It, or a folder on the way to it, is a mount point: nothing inside was asked.
    BehindMount,
};

struct LookedEntry
{
    EntryLook look = EntryLook::Missing;
    // For BehindMount, the mount point met, as a path below the folder.
    std::filesystem::path mount_point;
};

// Looks at `below` (names inside the folder `root`, without "." or "..") one name at a time, each from
// its parent's side with what the system already knows of it (a link is looked at, not followed), and
// stops at the first mount point: a mount whose server hangs is never asked. Fails with the system's
// text when a look fails for another reason than a missing entry.
[[nodiscard]] base::Result<LookedEntry> look_below(std::filesystem::path const& root,
                                                   std::filesystem::path const& below);

// True when something is mounted at `path` (absolute, its links resolved) or anywhere below it, as
// this process's mount table lists it. False also when that table can't be read.
[[nodiscard]] bool holds_mount_point(std::filesystem::path const& path);

} // namespace tillgrove::platform
