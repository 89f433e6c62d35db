#include "shell/page_memory.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tillgrove::shell
{

namespace
{

// File names of the libraries only a page runs, by their start.
constexpr std::array<std::string_view, 5> PageOnly = {
    "libwebkit2gtk-",
    "libjavascriptcoregtk-",
    "libLLVM",
    "libflite",
    "swrast_dri",
};

std::optional<std::uintptr_t> hex(std::string_view text)
{
    std::uintptr_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<MappedRange> page_only_range(std::string_view line)
{
    // "start-end perms offset dev inode   path"
    auto field = [&line]
    {
        auto const from = line.find_first_not_of(' ');
        line.remove_prefix(from == std::string_view::npos ? line.size() : from);
        auto const to = std::min(line.find(' '), line.size());
        auto const text = line.substr(0, to);
        line.remove_prefix(to);
        return text;
    };
    auto const range = field();
    auto const perms = field();
    for (int i = 0; i < 3; ++i)
    {
        field();
    }
    auto const from = line.find_first_not_of(' ');
    auto const path = from == std::string_view::npos ? std::string_view() : line.substr(from);
    auto const dash = range.find('-');
    if (dash == std::string_view::npos || perms.size() != 4 || perms[1] == 'w' || !path.starts_with('/'))
    {
        return std::nullopt;
    }
    auto const name = path.substr(path.rfind('/') + 1);
    bool const page_only =
        std::any_of(PageOnly.begin(), PageOnly.end(), [&](auto lib) { return name.starts_with(lib); });
    auto const start = hex(range.substr(0, dash));
    auto const end = hex(range.substr(dash + 1));
    if (!page_only || !start || !end || *end <= *start)
    {
        return std::nullopt;
    }
    return MappedRange{*start, *end};
}

bool is_page_process(std::string_view line, long parent)
{
    // "pid (comm) state ppid ...": the name may hold anything, so the fields after it are found from
    // its last parenthesis.
    auto const open = line.find('(');
    auto const close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 >= line.size())
    {
        return false;
    }
    auto const name = line.substr(open + 1, close - open - 1);
    auto rest = line.substr(close + 4);
    auto const ppid = rest.substr(0, rest.find(' '));
    long value = 0;
    auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
    return ec == std::errc() && end == ppid.data() + ppid.size() && value == parent && name.starts_with("WebKit");
}

bool page_processes_running()
{
    long const self = static_cast<long>(getpid());
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec))
    {
        auto const pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (std::getline(stat, line) && is_page_process(line, self))
        {
            return true;
        }
    }
    return false;
}

void return_page_memory()
{
    malloc_trim(0);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        if (auto range = page_only_range(line))
        {
            // Refused by a kernel before 5.4: those pages stay resident. The address is read as text
            // from the maps file, so it can only come back to a pointer through a cast.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            (void)madvise(reinterpret_cast<void*>(range->start), range->end - range->start, MADV_PAGEOUT);
        }
    }
}

} // namespace tillgrove::shell
