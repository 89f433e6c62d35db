#pragma once

// Small pieces the Linux implementations share: an owned file descriptor and the error value of a
// failed system call.

#include <cerrno>
#include <cstring>
#include <utility>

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

} // namespace tillgrove::platform
