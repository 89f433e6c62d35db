#include "platform/folder_identity.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

base::Result<std::optional<FolderIdentity>> folder_identity(std::filesystem::path const& path)
{
    struct statx stx
    {
    };
    // ext4 hands a folder made right after another's deletion the same number: its birth time, kept
    // to the nanosecond, tells them apart.
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
        {
            return std::nullopt;
        }
        return os_error(errno);
    }
    if (!S_ISDIR(stx.stx_mode))
    {
        return std::nullopt;
    }
    FolderIdentity identity;
    identity.device = (std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
    identity.number = stx.stx_ino;
    if ((stx.stx_mask & STATX_BTIME) != 0)
    {
        identity.made = std::int64_t{stx.stx_btime.tv_sec} * 1'000'000'000 + stx.stx_btime.tv_nsec;
    }
    return identity;
}

} // namespace tillgrove::platform
