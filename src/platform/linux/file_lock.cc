#include "platform/file_lock.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

namespace
{

// A link at the lock's name, symbolic or hard, is refused: the lock file is written (holder ids), and
// a lock taken through a symbolic link would not keep out a process that opens the name anew.
base::Result<int> open_lock_file(std::filesystem::path const& path)
{
    auto fd = open_in_place(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    return fd->release();
}

} // namespace

FileLock::~FileLock()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other)
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

base::Result<FileLock> FileLock::acquire(std::filesystem::path const& path)
{
    auto fd = open_lock_file(path);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    FileLock lock(*fd);
    while (::flock(lock.fd_, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            return base::fail(std::strerror(errno));
        }
    }
    return lock;
}

base::Result<std::optional<FileLock>> FileLock::try_acquire(std::filesystem::path const& path)
{
    auto fd = open_lock_file(path);
    if (!fd)
    {
        return tl::unexpected(fd.error());
    }
    FileLock lock(*fd);
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            return std::optional<FileLock>();
        }
        if (errno != EINTR)
        {
            return base::fail(std::strerror(errno));
        }
    }
    return std::optional<FileLock>(std::move(lock));
}

base::Result<void> FileLock::record_holder() const
{
    auto const text = std::to_string(::getpid());
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    {
        return base::fail(std::strerror(errno));
    }
    return {};
}

base::Result<bool> FileLock::held_at(std::filesystem::path const& path) const
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    if (fd_ < 0)
    {
        return false;
    }
    if (::fstat(fd_, &held) != 0)
    {
        return base::fail(std::strerror(errno));
    }
    if (::lstat(path.c_str(), &named) != 0)
    {
        // Only a name that is gone, or a folder above it that is gone or no folder, is a clear answer.
        if (errno == ENOENT || errno == ENOTDIR)
        {
            return false;
        }
        return base::fail(std::strerror(errno));
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<int> FileLock::holder(std::filesystem::path const& path)
{
    // Read like the lock is opened, and never waiting on a pipe planted at its name.
    auto opened = open_in_place(path.c_str(), O_RDONLY, 0);
    if (!opened)
    {
        return std::nullopt;
    }
    int const fd = opened->release();
    std::optional<int> pid;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR)
    {
    }
    if (locked != 0 && errno == EWOULDBLOCK)
    {
        std::array<char, 32> text{};
        ssize_t const n = ::pread(fd, text.data(), text.size(), 0);
        int value = 0;
        if (n > 0)
        {
            auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
            if (ec == std::errc() && end == text.data() + n && value > 0)
            {
                pid = value;
            }
        }
    }
    // A shared lock taken here ends with the descriptor.
    ::close(fd);
    return pid;
}

} // namespace tillgrove::platform
