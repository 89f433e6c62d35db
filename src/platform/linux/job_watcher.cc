/*
 * Kills with SIGKILL every process in a watched group or carrying the job marker in its
 * environment, and every descendant of those, reading /proc into fixed buffers and the
 * WatcherState so nothing is allocated. set_pattern must fill the state before any sweep, and
 * sweep_until_none repeats sweeps until one kills nothing. run_watcher is the forked watcher: it
 * keeps the group list from five-byte socket records and, once the socket stops delivering them,
 * kills the groups and sweeps.
 */
#include "platform/linux/job_watcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/spawn.h"

namespace tillgrove::platform
{

namespace
{

// Digits are gathered lowest first and copied back in reverse, and output stops at cap - 1
// characters before the NUL. For pid 1234 and "/stat" it writes "/proc/1234/stat" and returns 15;
// the do-while writes "0" for pid 0.
std::size_t format_path(char* out, std::size_t cap, long pid, char const* leaf)
{
    char digits[24];
    std::size_t n = 0;
    do
    {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    std::size_t len = 0;
    for (char const* s = "/proc/"; *s != '\0' && len + 1 < cap; ++s)
    {
        out[len++] = *s;
    }
    while (n > 0 && len + 1 < cap)
    {
        out[len++] = digits[--n];
    }
    for (char const* s = leaf; *s != '\0' && len + 1 < cap; ++s)
    {
        out[len++] = *s;
    }
    out[len] = '\0';
    return len;
}

// True when the process's environment holds the marker. The pattern begins with NUL and holds no
// other NUL but perhaps a last one, so a mismatch can only restart at a NUL.
bool has_marker(pid_t pid, WatcherState const& st)
{
    char path[64];
    format_path(path, sizeof path, pid, "/environ");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // pattern[0] is the leading NUL, so matching starts at pattern[1] as if a NUL had just been
    // read.
    std::size_t matched = 1; // the start of the block counts as a preceding NUL
    char buffer[4096];
    bool found = false;
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        for (ssize_t i = 0; i < n && !found; ++i)
        {
            char const c = buffer[i];
            if (c == st.pattern[matched])
            {
                if (++matched == st.pattern_len)
                {
                    found = true;
                }
            }
            else
            {
                // A NUL that breaks a match can start the next entry, so it counts as pattern[0]
                // already matched. For pattern "\0V=ab" and environment "V=ac\0V=ab", the 'c'
                // resets to 0, the NUL sets 1, and the second entry matches.
                matched = c == '\0' ? 1 : 0;
            }
        }
        if (found)
        {
            break;
        }
    }
    ::close(fd);
    return found;
}

// Skips spaces and takes an optional minus sign; with no digits it answers 0 and leaves p where
// the digits would start.
long parse_number(char const*& p)
{
    while (*p == ' ')
    {
        ++p;
    }
    bool const negative = *p == '-';
    if (negative)
    {
        ++p;
    }
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        v = v * 10 + (*p - '0');
    }
    return negative ? -v : v;
}

// Reads the parent and the process group; false for a process that is gone or already dead.
bool read_stat(pid_t pid, pid_t& ppid, pid_t& pgid)
{
    char path[64];
    format_path(path, sizeof path, pid, "/stat");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
    {
        return false;
    }
    buffer[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    char const* p = nullptr;
    // The last ')' ends comm, since comm itself may hold ')'.
    for (ssize_t i = n - 1; i >= 0; --i)
    {
        if (buffer[i] == ')')
        {
            p = buffer + i + 1;
            break;
        }
    }
    if (p == nullptr)
    {
        return false;
    }
    while (*p == ' ')
    {
        ++p;
    }
    char const state = *p;
    // Z is a zombie and X a dead process, neither of which can be killed again; '\0' means the
    // line stopped before the state.
    if (state == 'Z' || state == 'X' || state == '\0')
    {
        return false;
    }
    ++p;
    ppid = static_cast<pid_t>(parse_number(p));
    pgid = static_cast<pid_t>(parse_number(p));
    return true;
}

// Laid out like the kernel's linux_dirent64; alignas(8) on the buffer keeps each cast record
// aligned.
struct LinuxDirent
{
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Reads every process but this one into st.procs, each marked when it is in a watched group or carries
// the marker; returns how many were read.
std::size_t read_processes(WatcherState& st)
{
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
    {
        return 0;
    }
    pid_t const self = ::getpid();
    std::size_t count = 0;
    alignas(8) char buffer[8192];
    for (;;)
    {
        long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
        {
            break;
        }
        for (long off = 0; off < n;)
        {
            auto* d = reinterpret_cast<LinuxDirent*>(buffer + off);
            // The offset moves on before any filter, so each continue goes to the next record.
            off += d->reclen;
            long pid = 0;
            char const* s = d->name;
            // Only names made of digits with no leading zero are processes; ".", ".." and "self"
            // are skipped.
            if (*s < '1' || *s > '9')
            {
                continue;
            }
            for (; *s >= '0' && *s <= '9'; ++s)
            {
                pid = pid * 10 + (*s - '0');
            }
            // Skipping this process keeps the watcher from killing itself; entries past MaxProcs
            // are not kept.
            if (*s != '\0' || pid == self || count >= MaxProcs)
            {
                continue;
            }
            ProcEntry e{static_cast<pid_t>(pid), 0, 0, false};
            // A process that ended or became a zombie between the listing and the read is left
            // out.
            if (!read_stat(e.pid, e.ppid, e.pgid))
            {
                continue;
            }
            for (std::size_t g = 0; g < st.group_count && !e.marked; ++g)
            {
                e.marked = st.groups[g] == e.pgid;
            }
            // The environment is read only for a process that no watched group claims.
            if (!e.marked)
            {
                e.marked = has_marker(e.pid, st);
            }
            st.procs[count++] = e;
        }
    }
    ::close(dir);
    return count;
}

// Marks the descendants of marked processes, whatever their environment.
void mark_descendants(WatcherState& st, std::size_t count)
{
    // Passes repeat until one marks nothing, so a chain of any depth is caught in any listing
    // order: a grandchild listed before its parent is marked on the pass after the parent.
    for (bool changed = true; changed;)
    {
        changed = false;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (st.procs[i].marked)
            {
                continue;
            }
            for (std::size_t j = 0; j < count; ++j)
            {
                if (st.procs[j].marked && st.procs[j].pid == st.procs[i].ppid)
                {
                    st.procs[i].marked = true;
                    changed = true;
                    break;
                }
            }
        }
    }
}

// One sweep: marks and kills; gives how many processes it killed.
std::size_t sweep(WatcherState& st)
{
    std::size_t const count = read_processes(st);
    mark_descendants(st, count);
    std::size_t killed = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Only successful kills count, so a process that ended in the meantime doesn't keep the
        // rounds going.
        if (st.procs[i].marked && ::kill(st.procs[i].pid, SIGKILL) == 0)
        {
            ++killed;
        }
    }
    return killed;
}

} // namespace

void set_pattern(WatcherState& st, std::string_view value, bool whole)
{
    std::size_t len = 0;
    st.pattern[len++] = '\0';
    for (char c : std::string_view(JobVariable))
    {
        st.pattern[len++] = c;
    }
    st.pattern[len++] = '=';
    for (char c : value)
    {
        st.pattern[len++] = c;
    }
    if (whole)
    {
        st.pattern[len++] = '\0';
    }
    st.pattern_len = len;
}

void sweep_until_none(WatcherState& st)
{
    // At most 200 rounds, 5 ms apart (about a second of pauses), catching processes forked after a
    // listing was read.
    for (int round = 0; round < 200; ++round)
    {
        if (sweep(st) == 0)
        {
            break;
        }
        struct timespec pause
        {
            0, 5'000'000
        };
        (void)::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void run_watcher(int sock, WatcherState& st)
{
    // Out of the owner's process group, so a terminal's interrupt for the owner leaves it to clean up.
    (void)::setpgid(0, 0);
    // Hangups and a closed socket's SIGPIPE must not stop the watcher before its final sweep.
    struct sigaction ign
    {
    };
    ign.sa_handler = SIG_IGN;
    (void)::sigaction(SIGINT, &ign, nullptr);
    (void)::sigaction(SIGHUP, &ign, nullptr);
    (void)::sigaction(SIGPIPE, &ign, nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        for (int fd = 0; fd < 3; ++fd)
        {
            (void)::dup2(null, fd);
        }
    }
    // The socket is moved to 3 so that close_from(4) leaves it as the only descriptor past stdio.
    if (sock != 3)
    {
        (void)::dup2(sock, 3);
        sock = 3;
    }
    close_from(4, -1);
    (void)::chdir("/");

    // Records of five bytes: '+' or '-' and a process group id.
    char record[5];
    // Runs until a full record can't be read, as when the owner's end of the socket closes.
    while (read_full(sock, record, sizeof record) == sizeof record)
    {
        pid_t pgid = 0;
        std::memcpy(&pgid, record + 1, sizeof pgid);
        // A '+' past MaxGroups is ignored.
        if (record[0] == '+' && st.group_count < MaxGroups)
        {
            st.groups[st.group_count++] = pgid;
        }
        else if (record[0] == '-')
        {
            for (std::size_t i = 0; i < st.group_count; ++i)
            {
                if (st.groups[i] == pgid)
                {
                    // The last entry fills the gap, so the group list keeps no order.
                    st.groups[i] = st.groups[--st.group_count];
                    break;
                }
            }
        }
    }

    // The owner has ended.
    for (std::size_t i = 0; i < st.group_count; ++i)
    {
        (void)::kill(-st.groups[i], SIGKILL);
    }
    // The groups alone miss processes that left them, so a sweep by the "marker." prefix, which
    // every child's marker matches, follows.
    sweep_until_none(st);
    ::_exit(0);
}

} // namespace tillgrove::platform
