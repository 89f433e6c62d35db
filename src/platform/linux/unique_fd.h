#pragma once

// Small pieces the Linux implementations share: an owned file descriptor, the error value of a
// failed system call and the opening of a file the program writes.

#include <cerrno>
#include <cstring>
#include <optional>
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

// "<path> is a pipe, not a file" and the like for anything but a regular file; none for one. A
// folder gives the system's own "Is a directory", as an open for writing does.
inline std::optional<base::Error> not_a_file(char const* path, mode_t mode)
{
    if (S_ISREG(mode))
    {
        return std::nullopt;
    }
    if (S_ISDIR(mode))
    {
        return os_error(EISDIR).value();
    }
    char const* kind = "not a file";
    if (S_ISFIFO(mode))
    {
        kind = "a pipe, not a file";
    }
    else if (S_ISCHR(mode) || S_ISBLK(mode))
    {
        kind = "a device, not a file";
    }
    else if (S_ISSOCK(mode))
    {
        kind = "a socket, not a file";
    }
    return base::Error{base::ErrorCode::Invalid, std::string(path) + " is " + kind};
}

// The error of an open with O_NOFOLLOW that failed with `err`: a link at the last component is
// refused with "<path> is a link, not a file", and a pipe or socket that a non-blocking open for
// writing can't reach is named as such.
inline tl::unexpected<base::Error> open_refusal(char const* path, int err)
{
    struct stat st
    {
    };
    if ((err == ELOOP || err == ENXIO) && ::lstat(path, &st) == 0)
    {
        if (S_ISLNK(st.st_mode))
        {
            return base::fail(std::string(path) + " is a link, not a file");
        }
        if (auto refused = not_a_file(path, st.st_mode))
        {
            return tl::unexpected(std::move(*refused));
        }
    }
    return os_error(err);
}

// Opens `path` with `flags` (O_CLOEXEC added) without following a link at its last component: a
// link there, wherever it points, is refused with "<path> is a link, not a file". A terminal there
// never becomes the caller's controlling terminal (O_NOCTTY), even for a session leader.
inline base::Result<UniqueFd> open_no_follow(char const* path, int flags, mode_t mode = 0)
{
    int const fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0)
    {
        return UniqueFd(fd);
    }
    return open_refusal(path, errno);
}

// Opens a file that is written where it stands (a lock, a log, a request file) like open_no_follow,
// and refuses as well what a write there could reach beyond it: a file with a second (hard) link,
// "<path> is a hard link, not a file of its own", and anything but a regular file, at once, without
// waiting for a pipe's reader.
inline base::Result<UniqueFd> open_in_place(char const* path, int flags, mode_t mode)
{
    // The file is cut only once it is known to be the program's own.
    auto fd = open_no_follow(path, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    if (!fd)
    {
        return fd;
    }
    struct stat st
    {
    };
    if (::fstat(fd->get(), &st) != 0)
    {
        return os_error(errno);
    }
    if (auto refused = not_a_file(path, st.st_mode))
    {
        return tl::unexpected(std::move(*refused));
    }
    if (st.st_nlink > 1)
    {
        return base::fail(std::string(path) + " is a hard link, not a file of its own");
    }
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd->get(), 0) != 0)
    {
        return os_error(errno);
    }
    // A regular file never blocks, but the descriptor may go on to a child that expects plain flags.
    int const status = ::fcntl(fd->get(), F_GETFL);
    if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    {
        return os_error(errno);
    }
    return fd;
}

} // namespace tillgrove::platform
