#pragma once

// Advisory locks between processes on a lock file, held for the life of a FileLock.

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tillgrove::platform
{

class FileLock
{
  public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;

    // Creates the lock file when missing and waits until this process holds it alone. Threads of one
    // process are serialised as well: each FileLock opens the file anew. A link, symbolic or hard, or
    // anything but a regular file at `path` is refused like a write there (platform/files.h).
    [[nodiscard]] static base::Result<FileLock> acquire(std::filesystem::path const& path);

    // The same without waiting: none when someone else holds it.
    [[nodiscard]] static base::Result<std::optional<FileLock>> try_acquire(std::filesystem::path const& path);

    // Writes this process's id into the lock file, for holder().
    [[nodiscard]] base::Result<void> record_holder() const;

    // True while `path`, not followed if it is a link, names the file this lock holds; false once that
    // name is another file's or nobody's (removed or made anew, a folder above it moved away or gone).
    // A look that fails otherwise (an I/O error, a refusal) tells neither: it is the error, in the
    // system's words.
    [[nodiscard]] base::Result<bool> held_at(std::filesystem::path const& path) const;

    // The process id its holder recorded while someone holds the lock at `path`; none when nobody
    // holds it, the file is missing or refused as a lock is, or no id was recorded. Never creates the
    // file and never waits.
    [[nodiscard]] static std::optional<int> holder(std::filesystem::path const& path);

  private:
    explicit FileLock(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

} // namespace tillgrove::platform
