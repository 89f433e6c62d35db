#pragma once

// Which folder stands at a path. A folder keeps its identity while it is renamed or filled; one that is
// deleted or moved away and made again at the same path has another, also where the file system gives
// the new folder the number the old one had, as long as it was made at a later tick of the file system's
// clock (a few milliseconds).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tillgrove::platform
{

struct FolderIdentity
{
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    // When the folder was made, in nanoseconds; 0 on a file system that doesn't tell.
    std::int64_t made = 0;

    bool operator==(FolderIdentity const&) const = default;
};

// The identity of the folder at `path`, links followed; none when nothing is there or what is there is
// no folder (a file, a link to nothing). Any other failure to look (no permission on a parent, a disk
// error) is the system's text: whether a folder stands there is then unknown.
[[nodiscard]] base::Result<std::optional<FolderIdentity>> folder_identity(std::filesystem::path const& path);

} // namespace tillgrove::platform
