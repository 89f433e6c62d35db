#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace tillgrove::test
{

// A child process in a process group of its own, for tests that run real programs. Ending it
// (stop() or the destructor) sends SIGTERM to the whole group, then SIGKILL after a grace period,
// and reaps the child.
class ChildProcess
{
  public:
    struct Options
    {
        std::vector<std::string> argv; // argv[0] is looked up in PATH when it has no "/"
        // Variables set (or, with none, removed) on top of this process's environment.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::optional<std::filesystem::path> cwd;
        // Standard output and error go to this file (appended) when set, else to a pipe that
        // read_line() reads when pipe_stdout is true, else they are inherited.
        std::optional<std::filesystem::path> output;
        bool pipe_stdout = false;
    };

    [[nodiscard]] static base::Result<ChildProcess> start(Options const& options);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();

    // One line of the piped standard output without its line break, or none at its end or after
    // the limit.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);

    // Ends the group: SIGTERM, then SIGKILL after `grace`. Gives the exit status as waitpid has it.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, drawn below the ephemeral range so that no
// outgoing connection takes it before its server binds.
[[nodiscard]] std::uint16_t free_loopback_port();

} // namespace tillgrove::test
