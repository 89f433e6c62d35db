#pragma once

// File operations whose durability and permissions depend on the operating system.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::platform
{

// Every file the program writes is opened without following a link at the path's last component: a
// link there, wherever it points, fails the write with "<path> is a link, not a file". A file written
// where it stands (write_file_synced, write_file, a lock, a service's log) is refused as well when it
// has a second link, "<path> is a hard link, not a file of its own", or is no regular file ("<path> is
// a pipe, not a file"; a device, a socket), at once and before anything is cut. Other errors
// are the OS's text.

// Creates or truncates the file, writes every byte and flushes it to disk.
[[nodiscard]] base::Result<void> write_file_synced(std::filesystem::path const& path, std::string_view bytes);

// Creates the file or writes over it from its start and cuts it to the new length, leaving the flush to
// the system. It is never cut to nothing first: ext4 writes a file so emptied out to disk at its close.
[[nodiscard]] base::Result<void> write_file(std::filesystem::path const& path, std::string_view bytes);

enum class Flush
{
    ToDisk,   // the file is flushed to disk before the write returns
    ToSystem, // the flush is left to the system's own write-back
};

// Writes a new file in place of whatever stands at `path` (a stale file or a link is removed, a folder
// fails the write): it is created exclusively, so no file or link planted there receives the bytes.
// For temporary files that are then renamed into place.
[[nodiscard]] base::Result<void> write_new_file(std::filesystem::path const& path, std::string_view bytes, Flush flush);

// The same as a C stream to write to, which the caller closes with fclose.
[[nodiscard]] base::Result<std::FILE*> create_file_stream(std::filesystem::path const& path);

// Renames `from` over `to` atomically and flushes the folder entry.
[[nodiscard]] base::Result<void> replace_file(std::filesystem::path const& from, std::filesystem::path const& to);

// Puts `from` in the place of `to` atomically, leaving the flush to the system. When `to` exists the two
// trade places, so `from` then holds the old text: ext4 writes a file renamed over another to disk at
// once, and a file rewritten every few seconds would keep the disk awake.
[[nodiscard]] base::Result<void> swap_into(std::filesystem::path const& from, std::filesystem::path const& to);

// Reads far above any record the program keeps, and below what would strain memory.
inline constexpr std::size_t ReadLimit = std::size_t{4} << 20;

// Reads a whole regular file of at most `limit` bytes, following links. It never waits on what it
// opened: anything but a regular file is refused at once ("<path> is a pipe, not a file"; a device, a
// socket), and so is a file past the limit ("<path> is larger than 4 MiB"), also one that grows past
// it while it is read; both with ErrorCode::Invalid. A folder fails with the system's "Is a directory",
// a missing file with ErrorCode::NotFound; other errors are the OS's text.
[[nodiscard]] base::Result<std::string> read_file(std::filesystem::path const& path, std::size_t limit = ReadLimit);

// Deletes one file (never a folder). A missing file fails with ErrorCode::NotFound.
[[nodiscard]] base::Result<void> remove_file(std::filesystem::path const& path);

// Creates the folder and its missing parents, each new one private to the user.
[[nodiscard]] base::Result<void> create_private_dirs(std::filesystem::path const& path);

// Creates the one folder, private to the user, inside a parent that must be there (a missing one fails
// with ErrorCode::NotFound). A folder already there is kept.
[[nodiscard]] base::Result<void> create_private_dir(std::filesystem::path const& path);

// True when this process may create entries in the folder (write and search permission, and not on
// a read-only file system).
[[nodiscard]] bool folder_writable(std::filesystem::path const& path);

// The bytes this user may still write on the file system that holds `path`, measured at its nearest
// existing folder (the path itself need not exist yet). 0 for a relative path or when nothing can be
// measured.
[[nodiscard]] std::uint64_t available_bytes(std::filesystem::path const& path);

} // namespace tillgrove::platform
