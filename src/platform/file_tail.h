#pragma once

// A file of the program's own opened to read its end, such as a service's log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tillgrove::platform
{

class FileTail
{
  public:
    FileTail() = default;
    ~FileTail();
    FileTail(FileTail&& other) noexcept;
    FileTail& operator=(FileTail&& other) noexcept;
    FileTail(FileTail const&) = delete;
    FileTail& operator=(FileTail const&) = delete;

    // Opens `path` without following a link at its last component and without making a terminal the
    // caller's, and keeps it only when it is a regular file with no second link. Refused with
    // ErrorCode::Invalid, at once: a link, "<path> is a link, not a file"; a hard link, "<path> is a hard
    // link, not a file of its own"; a pipe, device or socket, "<path> is a pipe, not a file" and the
    // like. A folder fails with the system's "Is a directory", a missing file with ErrorCode::NotFound;
    // other errors are the OS's text.
    [[nodiscard]] static base::Result<FileTail> open(std::filesystem::path const& path);

    // The file's size when it was opened.
    [[nodiscard]] std::uint64_t size() const { return size_; }

    // The last `count` bytes of the file's first size() bytes (fewer when it was cut meanwhile):
    // what is written after the opening is never read, so a file that grows without pause costs no
    // more than one that stands still. The OS's text on an error.
    [[nodiscard]] base::Result<std::string> read_end(std::size_t count) const;

  private:
    FileTail(int fd, std::uint64_t size)
        : fd_(fd)
        , size_(size)
    {
    }
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace tillgrove::platform
