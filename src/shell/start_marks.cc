#include "shell/start_marks.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace tillgrove::shell
{

namespace
{

double clock_ms(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's start in ms of the boot-time clock, from /proc (clock ticks since boot).
double started_boot_ms()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold anything.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // starttime is field 22 of the line; the state (field 3) comes first here.
    for (int i = 3; i <= 22 && fields >> field; ++i)
    {
    }
    return std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

double ms_since_exec(double unix_ms)
{
    static double const started = started_boot_ms();
    double const boot_now = clock_ms(CLOCK_BOOTTIME);
    if (unix_ms < 0)
    {
        return boot_now - started;
    }
    // The page's time is Unix time: carried over to the boot-time clock through now.
    return unix_ms - (clock_ms(CLOCK_REALTIME) - boot_now) - started;
}

void StartMarks::mark(std::string_view name, double unix_ms)
{
    if (noted(name))
    {
        return;
    }
    marks_.emplace_back(name, ms_since_exec(unix_ms));
}

bool StartMarks::noted(std::string_view name) const
{
    return std::ranges::any_of(marks_, [name](auto const& mark) { return mark.first == name; });
}

std::string StartMarks::line() const
{
    std::string text = "start-up ms after exec:";
    char number[32];
    for (std::size_t i = 0; i < marks_.size(); ++i)
    {
        std::snprintf(number, sizeof number, " %.0f", marks_[i].second);
        text += (i == 0 ? " " : ", ") + marks_[i].first + number;
    }
    return text;
}

} // namespace tillgrove::shell
