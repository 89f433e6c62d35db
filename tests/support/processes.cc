/*
 * Small Linux test helpers: reading a process's state and peak memory from /proc, polling a
 * condition, reading pid files, and writing and running shell scripts. AdoptedStarts makes this
 * process the subreaper of its descendants while it lives and asks waitid whether any child
 * exists.
 */
#include "support/processes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace tillgrove::test
{

bool process_alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
    {
        return false;
    }
    // The command name in parentheses may itself hold spaces or ')', so the state is found after
    // the last ')'. In "1234 (sh) S 1 ..." the ')' is at index 8 and the state 'S' at index 10.
    auto const close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
    {
        return false;
    }
    char const state = text[close + 2];
    // Z is a zombie and X a dead process; every other state counts as alive.
    return state != 'Z' && state != 'X';
}

long peak_resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.starts_with("VmHWM:"))
        {
            // atol skips the spaces after "VmHWM:" and stops at " kB", so "VmHWM:    5120 kB"
            // gives 5120.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        // The condition is tested before the deadline, so even a zero limit evaluates it once.
        if (condition())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<int> read_pids(std::filesystem::path const& file)
{
    std::ifstream in(file);
    std::vector<int> pids;
    int pid = 0;
    // Reading stops at the first token that is not an integer.
    while (in >> pid)
    {
        pids.push_back(pid);
    }
    return pids;
}

void write_script(std::filesystem::path const& path, std::string const& body)
{
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    // Mode 0744: only the owner may run it.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
}

std::string shell(std::string const& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
    {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
    {
        out.append(buffer, n);
    }
    ::pclose(p);
    // The command's exit status is dropped, and a failed popen gives an empty string.
    return out;
}

AdoptedStarts::AdoptedStarts()
{
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

AdoptedStarts::~AdoptedStarts()
{
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The adopted stay this process's children: reap them so no zombie outlives the test.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while children remain unexited and -1 once none are left. The loop
    // therefore ends as soon as every adopted child is reaped, or when 5 s pass.
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool AdoptedStarts::any() const
{
    siginfo_t info{};
    // With WNOHANG, waitid gives 0 whenever any child exists, exited or not, and -1 when there is
    // none. WNOWAIT leaves an exited child unreaped for the destructor.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

} // namespace tillgrove::test
