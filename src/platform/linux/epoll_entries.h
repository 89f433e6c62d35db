#pragma once

// The entries of an epoll instance as the kernel lists them in /proc/<pid>/fdinfo/<instance>: one line
// per watched file, "tfd: <number> events: <hex> data: <hex>  pos:<n> ino:<hex> sdev:<hex>".

#include <cstdint>
#include <optional>
#include <string_view>

namespace tillgrove::platform::linux_forms
{

// What an entry was registered with.
struct EpollEntry
{
    unsigned events = 0;
    std::uint64_t data = 0;
};

// The entry of `fdinfo` (the text of one epoll instance's fdinfo file) that watches descriptor number
// `descriptor` and the file of inode `inode`; none when no line names both. An entry is listed by the
// number its file was registered under, which may since have been closed and given to another file,
// so the number alone can name an entry of another file.
[[nodiscard]] std::optional<EpollEntry> epoll_entry(std::string_view fdinfo, int descriptor, std::uint64_t inode);

} // namespace tillgrove::platform::linux_forms
