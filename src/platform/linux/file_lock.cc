#include "platform/file_lock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tillgrove::platform
{

namespace
{

base::Result<int> open_lock_file(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return base::fail(std::strerror(errno));
    }
    return fd;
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

} // namespace tillgrove::platform
