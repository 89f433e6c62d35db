#pragma once

// Small pieces the Linux implementations share: an owned file descriptor, the error value of a
// failed system call and the opening of a file the program writes.

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.h"

namespace tillgrove::platform
{

// The system's text for errno `err`; a missing file is NotFound.
inline tl::unexpected<base::Error> os_error(int err)
{
    return base::fail(err == ENOENT ? base::ErrorCode::NotFound : base::ErrorCode::Other, std::strerror(err));
}

// Owns one descriptor and closes it when it ends.
class UniqueFd
{
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// Opens `path` with `flags` (O_CLOEXEC added) without following a link at its last component: a
// link there, wherever it points, is refused with "<path> is a link, not a file".
inline base::Result<UniqueFd> open_no_follow(char const* path, int flags, mode_t mode = 0)
{
    int const fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0)
    {
        return UniqueFd(fd);
    }
    int const err = errno;
    struct stat st
    {
    };
    if (err == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    {
        return base::fail(std::string(path) + " is a link, not a file");
    }
    return os_error(err);
}

} // namespace tillgrove::platform
