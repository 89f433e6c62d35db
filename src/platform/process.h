#pragma once

// Child processes: the one facility through which the program starts every other program.
//
// A program is started from its path and an argument list (no shell, no quoting), with the caller's
// environment plus an overlay, chosen standard handles and optionally a working folder of its own.
// Children never inherit any other descriptor of the caller.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tillgrove::platform
{

// Where one standard handle of a child goes.
struct Stdio
{
    enum class Kind
    {
        Inherit, // the caller's own handle
        Null,    // the null device
        Append,  // `path`, opened for appending and created when missing (never truncated)
        Capture, // a pipe read by run_captured
    };
    Kind kind = Kind::Inherit;
    std::filesystem::path path;

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, {}}; }
    static Stdio append(std::filesystem::path p) { return {Kind::Append, std::move(p)}; }
    static Stdio capture() { return {Kind::Capture, {}}; }
};

struct ProcessSpec
{
    std::filesystem::path program; // a path; a bare name is taken relative to the working folder
    std::vector<std::string> args; // after the program's own name
    // Set on top of the caller's environment, in this order; a variable of the same name is replaced.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in;
    Stdio out;
    Stdio err; // Append to the same path as `out` shares one open file
    std::optional<std::filesystem::path> working_dir;
    // The child leads a process group of its own, so kill() reaches whatever it starts in that group.
    bool own_group = false;
    // The child is killed when the thread that started it ends.
    bool die_with_parent = false;
};

// How a child ended. Exit codes are 8 bits here; a child ended by a signal reports 128 + its number.
struct ExitStatus
{
    int code = 0;
    int signal = 0; // non-zero when a signal ended it

    [[nodiscard]] int exit_code() const { return signal != 0 ? 128 + signal : code; }
    bool operator==(ExitStatus const&) const = default;
};

// A started child. Destroying one that has not been reaped kills it (its group when it has one) and
// reaps it. Not thread-safe; one owner.
class ChildProcess
{
  public:
    virtual ~ChildProcess() = default;

    [[nodiscard]] virtual int pid() const = 0;

    // Asks without waiting: none while the child runs. Fails when its state can't be read.
    [[nodiscard]] virtual base::Result<std::optional<ExitStatus>> try_wait() = 0;

    // Waits without a time limit until the child has ended.
    [[nodiscard]] virtual base::Result<ExitStatus> wait() = 0;

    // Sends SIGKILL to the child's process group (own_group) or to the child alone. Errors are
    // ignored: a child that already ended needs nothing.
    virtual void kill() = 0;
};

// Starts children. The supervisor's seam for tests (FakeProcessApi).
class ProcessApi
{
  public:
    virtual ~ProcessApi() = default;

    // Starts the program. Fails with the system's error text when a standard handle can't be opened
    // or the program can't be executed (missing, not executable...).
    [[nodiscard]] virtual base::Result<std::unique_ptr<ChildProcess>> start(ProcessSpec const& spec) = 0;
};

// Starts children directly; they outlive the caller.
[[nodiscard]] std::unique_ptr<ProcessApi> make_process_api();

// Starts children in a job: when the calling process ends for any reason, SIGKILL included, every
// child started through it ends, and so does every process those children started. Create it while
// the process is still single-threaded (it forks a watcher). Fails when the watcher can't be started.
[[nodiscard]] base::Result<std::unique_ptr<ProcessApi>> make_job_process_api();

// The error of a run_captured that passed its time limit.
inline constexpr char const* TimeLimitPassed = "The program did not finish in time.";

// What run_captured gives back.
struct CapturedRun
{
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the program to its end with an empty standard input and both outputs captured (read
// concurrently, so a chatty stderr can't block it). The `in`, `out` and `err` handles of the
// argument are overridden. With a time limit, a program still running when it passes is killed (its
// group with own_group) and the run fails with TimeLimitPassed; without one it waits as long as
// the program runs.
[[nodiscard]] base::Result<CapturedRun> run_captured(ProcessSpec spec,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

// What run_captured gives once end_captured_runs has been called.
inline constexpr char const* ProcessEnding = "The program is ending.";

// For a process on its way out, whose blocking work must not keep it waiting for its children: ends
// every run_captured that runs now with SIGKILL (its group with own_group), so that it returns with the
// child's end, and makes every later one fail at once with ProcessEnding. Any thread; for good.
void end_captured_runs();

// Starts the program detached: in a session of its own, standard handles on the null device (but for
// an output or error `spec` sends to a file), not a child of the caller (nothing to wait for, no
// zombie left). The environment and working folder are the caller's plus the overlay given. Fails
// with the system's error text when a log can't be opened or the program can't be executed.
[[nodiscard]] base::Result<void> start_detached(ProcessSpec const& spec);

// Ends the process `pid` with SIGKILL, but only while it runs a command line whose arguments after
// the program's name begin with `args`, and waits until it has ended, at most `limit`. True when no
// such process is left (it ended, or there was none); false when it could not be ended in time.
[[nodiscard]] bool kill_process(int pid, std::vector<std::string> const& args, std::chrono::milliseconds limit);

// The real path of the running executable.
[[nodiscard]] base::Result<std::filesystem::path> current_executable();

} // namespace tillgrove::platform
