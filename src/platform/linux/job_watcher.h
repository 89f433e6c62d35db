#pragma once

// The job's watcher: a process that ends the whole tree when the job's owner ends.
//
// The kernel's parent-death signal reaches only direct children, and a process group only the
// processes that stay in it (a terminal program starts its shell in a new session). So each child
// started through the job carries a marker variable in its environment, which every program it
// starts inherits, and its process group is registered with a watcher process. The watcher holds
// one end of a socket pair; when the owner ends for any reason its end closes, and the watcher
// kills the registered groups and every process that carries the marker or descends from one that
// does, sweeping /proc until a sweep finds none. The marker's value is the job's and then the child's
// own number ("<job>.<n>"): stopping one child, or finding it ended, sweeps that child's tree the
// same way.

#include <array>
#include <cstddef>
#include <string_view>

#include <sys/types.h>

namespace tillgrove::platform
{

inline constexpr char JobVariable[] = "TILLGROVE_JOB";
inline constexpr std::size_t MaxGroups = 1024;
inline constexpr std::size_t MaxProcs = 1 << 15;

struct ProcEntry
{
    pid_t pid;
    pid_t ppid;
    pid_t pgid;
    bool marked;
};

// The watcher's memory is set aside up front: it runs after fork and allocates nothing.
struct WatcherState
{
    std::array<pid_t, MaxGroups> groups{};
    std::size_t group_count = 0;
    std::array<ProcEntry, MaxProcs> procs{};
    // "\0TILLGROVE_JOB=<job>." for the whole job, "\0TILLGROVE_JOB=<job>.<n>\0" for one child.
    std::array<char, 512> pattern{};
    std::size_t pattern_len = 0;
};

// The pattern for a marker variable's value, or for any value that starts with `value` when not `whole`.
void set_pattern(WatcherState& st, std::string_view value, bool whole);

// Kills the registered groups' processes, the processes that carry the pattern and their
// descendants, sweeping until a sweep kills nothing (each kill may have let a new process start
// just before). Allocates nothing, so it may run after fork.
void sweep_until_none(WatcherState& st);

// The watcher's life after fork: reads records of five bytes ('+' or '-' and a process group id)
// from `sock` into `st`; when the socket closes, kills the registered groups, sweeps and exits.
[[noreturn]] void run_watcher(int sock, WatcherState& st);

} // namespace tillgrove::platform
