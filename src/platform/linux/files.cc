#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

namespace
{

// Whatever stands at `path` is removed (a folder is not), so that an exclusive create can follow.
base::Result<void> remove_stale(std::filesystem::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        return os_error(errno);
    }
    return {};
}

base::Result<void> write_all(UniqueFd fd, std::string_view bytes, bool flush)
{
    char const* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0)
    {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return os_error(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Written over from the start: what was longer is cut off.
    if (!flush && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    {
        return os_error(errno);
    }
    // Without the flush a power loss can leave an empty file behind the rename.
    if (flush && ::fsync(fd.get()) != 0)
    {
        return os_error(errno);
    }
    if (::close(fd.release()) != 0)
    {
        return os_error(errno);
    }
    return {};
}

base::Result<void> write_at(std::filesystem::path const& path, std::string_view bytes, bool flush)
{
    auto fd = open_in_place(path.c_str(), O_WRONLY | O_CREAT | (flush ? O_TRUNC : 0), 0600);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    return write_all(std::move(*fd), bytes, flush);
}

tl::unexpected<base::Error> too_large(std::filesystem::path const& path, std::size_t limit)
{
    constexpr std::size_t MiB = std::size_t{1} << 20;
    auto const bound = limit % MiB == 0 ? std::to_string(limit / MiB) + " MiB" : std::to_string(limit) + " bytes";
    return base::fail(base::ErrorCode::Invalid, path.string() + " is larger than " + bound);
}

// A descriptor for reading `path` and the size fstat gave, once it is known to be a regular file no
// larger than `limit`. Opened without blocking, so a pipe at the path never holds the caller, and
// without taking a terminal there as a session leader's controlling terminal before it is refused.
base::Result<std::pair<UniqueFd, std::size_t>> open_to_read(std::filesystem::path const& path, std::size_t limit)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
    {
        return os_error(errno);
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
    {
        return os_error(errno);
    }
    if (auto refused = not_a_file(path.c_str(), st.st_mode))
    {
        return tl::unexpected(std::move(*refused));
    }
    auto const size = static_cast<std::size_t>(st.st_size);
    if (size > limit)
    {
        return too_large(path, limit);
    }
    return std::pair{std::move(fd), size};
}

// Appends what is left to read to `text`, failing once it passes `limit`.
base::Result<void>
read_rest(UniqueFd const& fd, std::filesystem::path const& path, std::string& text, std::size_t limit)
{
    char buffer[16384];
    for (;;)
    {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return os_error(errno);
        }
        if (n == 0)
        {
            return {};
        }
        if (static_cast<std::size_t>(n) > limit - text.size())
        {
            return too_large(path, limit);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

base::Result<void> write_file_synced(std::filesystem::path const& path, std::string_view bytes)
{
    return write_at(path, bytes, true);
}

base::Result<void> write_file(std::filesystem::path const& path, std::string_view bytes)
{
    return write_at(path, bytes, false);
}

base::Result<void> write_new_file(std::filesystem::path const& path, std::string_view bytes, Flush flush)
{
    if (auto r = remove_stale(path); !r)
    {
        return r;
    }
    auto fd = open_no_follow(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    return write_all(std::move(*fd), bytes, flush == Flush::ToDisk);
}

base::Result<std::FILE*> create_file_stream(std::filesystem::path const& path)
{
    if (auto r = remove_stale(path); !r)
    {
        return tl::unexpected(r.error());
    }
    auto fd = open_no_follow(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    std::FILE* stream = ::fdopen(fd->get(), "wb");
    if (stream == nullptr)
    {
        return os_error(errno);
    }
    // The stream owns the descriptor now.
    (void)fd->release();
    return stream;
}

base::Result<void> swap_into(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
    {
        return {};
    }
    // Nothing there yet, or a file system that can't exchange: a plain rename.
    if (errno != ENOENT && errno != EINVAL)
    {
        return os_error(errno);
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
    {
        return os_error(errno);
    }
    return {};
}

base::Result<void> replace_file(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
    {
        return os_error(errno);
    }
    auto folder = to.parent_path();
    if (folder.empty())
    {
        folder = ".";
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
    {
        // The rename is done; a folder that can't be flushed only weakens durability.
        (void)::fsync(dir.get());
    }
    return {};
}

base::Result<std::string> read_file(std::filesystem::path const& path, std::size_t limit)
{
    auto opened = open_to_read(path, limit);
    if (!opened)
    {
        return tl::unexpected(opened.error());
    }
    auto& [fd, size] = *opened;
    std::string text;
    text.reserve(size);
    // The size fstat gave is no bound: a file may grow meanwhile, and /proc's files show none.
    return read_rest(fd, path, text, limit).map([&] { return std::move(text); });
}

base::Result<void> remove_file(std::filesystem::path const& path)
{
    // unlink, unlike std::filesystem::remove, never takes an empty folder with it.
    if (::unlink(path.c_str()) != 0)
    {
        return os_error(errno);
    }
    return {};
}

base::Result<void> create_private_dirs(std::filesystem::path const& path)
{
    if (path.empty())
    {
        return {};
    }
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
        {
            return {};
        }
        return os_error(ENOTDIR);
    }
    if (path.has_parent_path() && path.parent_path() != path)
    {
        if (auto r = create_private_dirs(path.parent_path()); !r)
        {
            return r;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return os_error(errno);
    }
    return {};
}

base::Result<void> create_private_dir(std::filesystem::path const& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
    {
        return {};
    }
    int const err = errno;
    struct stat st
    {
    };
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0)
    {
        // Something other than a folder at the name is what the system calls a path through a file.
        return S_ISDIR(st.st_mode) ? base::Result<void>{} : os_error(ENOTDIR);
    }
    return os_error(err);
}

bool folder_writable(std::filesystem::path const& path)
{
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::uint64_t available_bytes(std::filesystem::path const& path)
{
    if (!path.is_absolute())
    {
        return 0;
    }
    auto at = path;
    while (true)
    {
        struct statvfs fs = {};
        if (::statvfs(at.c_str(), &fs) == 0)
        {
            return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
        }
        // Only a missing entry on the way sends the measure up a level; any other failure is final.
        if ((errno != ENOENT && errno != ENOTDIR) || !at.has_relative_path())
        {
            return 0;
        }
        at = at.parent_path();
    }
}

} // namespace tillgrove::platform
