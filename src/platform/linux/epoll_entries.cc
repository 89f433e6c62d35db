/*
 * Finds, in the text of an epoll instance's fdinfo file, the line that watches one descriptor and
 * inode, and returns the events and data it was registered with.
 */
#include "platform/linux/epoll_entries.h"

#include <cstdio>
#include <string>

namespace tillgrove::platform::linux_forms
{

std::optional<EpollEntry> epoll_entry(std::string_view fdinfo, int descriptor, std::uint64_t inode)
{
    while (!fdinfo.empty())
    {
        auto const end = fdinfo.find('\n');
        std::string const line(fdinfo.substr(0, end));
        // A last line without a newline is taken whole, which empties the text and ends the loop.
        fdinfo.remove_prefix(end == std::string_view::npos ? fdinfo.size() : end + 1);
        int target = -1;
        unsigned events = 0;
        unsigned long long data = 0;
        unsigned long long file = 0;
        // Lines where not all four fields parse, such as the pos and flags header lines, are
        // skipped.
        if (std::sscanf(
                line.c_str(), "tfd: %d events: %x data: %llx pos:%*[-0-9] ino:%llx", &target, &events, &data, &file) ==
                4 &&
            target == descriptor && file == inode)
        {
            return EpollEntry{events, data};
        }
    }
    return std::nullopt;
}

} // namespace tillgrove::platform::linux_forms
