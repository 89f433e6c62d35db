#include "platform/held_folder.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

HeldFolder::~HeldFolder()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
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

base::Result<std::optional<HeldFolder>> HeldFolder::open(std::filesystem::path const& path)
{
    // O_PATH takes the folder without opening it for reading: a folder the user may only pass
    // through is held too, and no file system is asked to open anything.
    int const fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
        {
            return std::nullopt;
        }
        return os_error(errno);
    }
    return std::optional<HeldFolder>(HeldFolder(fd));
}

base::Result<bool> HeldFolder::at(std::filesystem::path const& path) const
{
    struct stat held
    {
    };
    if (::fstat(fd_, &held) != 0)
    {
        return os_error(errno);
    }
    if (held.st_nlink == 0)
    {
        return false;
    }
    struct stat there
    {
    };
    if (::fstatat(AT_FDCWD, path.c_str(), &there, AT_NO_AUTOMOUNT) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
        {
            return false;
        }
        return os_error(errno);
    }
    // While this folder is held, a folder made at its path can't be given its number.
    return S_ISDIR(there.st_mode) && there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

} // namespace tillgrove::platform
