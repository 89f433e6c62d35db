#include "platform/file_tail.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

FileTail::~FileTail()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

FileTail::FileTail(FileTail&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , size_(other.size_)
{
}

FileTail& FileTail::operator=(FileTail&& other) noexcept
{
    if (this != &other)
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

base::Result<FileTail> FileTail::open(std::filesystem::path const& path)
{
    // Non-blocking, so a pipe at the name never holds the caller before it is refused.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
    {
        int const err = errno;
        auto refused = open_refusal(path.c_str(), err);
        // A link is no file of the program's own: the caller leaves it out.
        if (err == ELOOP)
        {
            refused.value().code = base::ErrorCode::Invalid;
        }
        return refused;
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
    // A second name may be a file of someone else's, linked in.
    if (st.st_nlink > 1)
    {
        return base::fail(base::ErrorCode::Invalid, path.string() + " is a hard link, not a file of its own");
    }
    return FileTail(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

base::Result<std::string> FileTail::read_end(std::size_t count) const
{
    auto const from = size_ > count ? size_ - count : 0;
    std::string text(static_cast<std::size_t>(size_ - from), '\0');
    std::size_t got = 0;
    while (got < text.size())
    {
        auto const n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return os_error(errno);
        }
        // The file was cut since it was opened.
        if (n == 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

} // namespace tillgrove::platform
