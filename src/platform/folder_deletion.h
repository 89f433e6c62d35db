#pragma once

// Deleting a folder with everything in it, and nothing that only stands in it: a link is deleted, never
// followed, and nothing mounted inside (another file system, or a bind mount of the same one) is
// entered. A mount point is told apart from its parent by its mount, not by its device, so a bind
// mount of a folder of the same file system is found too.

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
};

// Deletes the folder at `path` (absolute, its links already resolved; a link there is refused) and
// everything in it as above. Goes on past an entry that can't be deleted; the first such failure is
// the error, in the system's words. A missing folder fails with ErrorCode::NotFound. Folders nested
// deeper than 256 levels are left and fail it with the system's "File name too long".
[[nodiscard]] base::Result<DeletedFolder> delete_folder(std::filesystem::path const& path);

// The same deletion in a process of its own, which outlives the caller; nothing reports how it ends.
// Fails with the system's text when the process can't be started.
[[nodiscard]] base::Result<void> delete_folder_detached(std::filesystem::path const& path);

// True when something is mounted at `path` (absolute, its links resolved) or anywhere below it, as
// this process's mount table lists it. False also when that table can't be read.
[[nodiscard]] bool holds_mount_point(std::filesystem::path const& path);

} // namespace tillgrove::platform
