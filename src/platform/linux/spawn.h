#pragma once

// Starting programs with fork and exec, shared by the plain starter, the job and the detached start:
// everything the child needs is prepared before fork, so the child makes system calls only.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/linux/unique_fd.h"
#include "platform/process.h"

namespace tillgrove::platform
{

// A pipe whose ends are close-on-exec and above the standard three descriptors: [0] reads, [1] writes.
[[nodiscard]] base::Result<std::array<UniqueFd, 2>> make_pipe();

// Closes every descriptor from `first` up, except `except` (-1: none). Safe between fork and exec.
void close_from(int first, int except);

// waitpid, retried when a signal interrupts it.
pid_t wait_pid(pid_t pid, int* status, int options);

// Reads until `size` bytes have come or the input ends or fails; gives how many came. Allocates
// nothing, so it may run after fork.
std::size_t read_full(int fd, void* buffer, std::size_t size);

// A started child and the parent's ends of its captured pipes.
struct Launched
{
    pid_t pid;
    UniqueFd out_read;
    UniqueFd err_read;
};

// Starts the program as a child of the caller with `env` over the caller's environment. Fails with the
// system's text when a handle can't be opened or the exec fails (the failed child is reaped).
[[nodiscard]] base::Result<Launched> launch(ProcessSpec const& spec,
                                            std::vector<std::pair<std::string, std::string>> const& env);

// Starts the program through a middle process that calls setsid and forks it, then ends: the program
// belongs to no one here. Fails with the system's text when the program could not be executed.
[[nodiscard]] base::Result<void> launch_detached(ProcessSpec const& spec);

// Calls `work(arg)` in a process of its own started the same way, with default signal handling, the
// standard handles on /dev/null and no other descriptor open; it ends when `work` returns. `work` runs
// after fork in a copy of a process that may have had threads, so it makes system calls only: it
// allocates nothing and takes no lock. Fails with the system's text when the process can't be started.
[[nodiscard]] base::Result<void> run_detached(void (*work)(void const* arg), void const* arg);

// A child started by launch. Destroying one that has not been reaped kills it and reaps it.
class PosixChild final : public ChildProcess
{
  public:
    PosixChild(pid_t pid, bool own_group);
    ~PosixChild() override;
    PosixChild(PosixChild const&) = delete;
    PosixChild& operator=(PosixChild const&) = delete;

    int pid() const override { return pid_; }
    base::Result<std::optional<ExitStatus>> try_wait() override;
    base::Result<ExitStatus> wait() override;
    void kill() override;
    bool ended() const { return ended_.has_value(); }

  private:
    pid_t pid_;
    bool own_group_;
    std::optional<ExitStatus> ended_;
};

} // namespace tillgrove::platform
