#pragma once

// A folder held open from the moment it was found, to tell whether it is still the folder at its path.
// Holding it keeps its number from going to a folder made anew at that path, and compares the folder
// with itself as one file system shows it, whatever that file system does with creation times (overlayfs
// copies a folder up at the first write inside, with another creation time).

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tillgrove::platform
{

class HeldFolder
{
  public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(HeldFolder const&) = delete;
    HeldFolder& operator=(HeldFolder const&) = delete;

    // Holds the folder at `path`, links followed, without reading it; none when nothing is there or what
    // is there is no folder (a file, a link to nothing). Any other failure to look (no permission on a
    // parent, a disk error) is the system's text: whether a folder stands there is then unknown.
    [[nodiscard]] static base::Result<std::optional<HeldFolder>> open(std::filesystem::path const& path);

    // True while the held folder is still the one at `path`; false once it has no links left (deleted)
    // or `path` names another folder, something else or nothing (moved or replaced). The system's text
    // when a look fails. Blocks as long as the file system takes to answer; any thread may ask.
    [[nodiscard]] base::Result<bool> at(std::filesystem::path const& path) const;

  private:
    explicit HeldFolder(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

} // namespace tillgrove::platform
