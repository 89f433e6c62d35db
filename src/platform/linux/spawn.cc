/*
 * Starts child processes with fork and exec. prepare turns a ProcessSpec into strings, pointer
 * arrays and descriptors before the fork, so the child only makes system calls. A close-on-exec
 * report pipe carries the child's errno back: a successful exec closes it with nothing written.
 * launch returns the pid and the parent's ends of captured pipes; launch_detached and run_detached
 * fork twice around setsid so no parent is left to reap the worker; PosixChild keeps the exit
 * status once reaped and kills and reaps in its destructor.
 */
#include "platform/linux/spawn.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tillgrove::platform
{

namespace
{

// Descriptors handed to a child are kept above the standard three, so the child's dup2 calls can't
// overwrite one that is still to be copied.
base::Result<UniqueFd> above_stdio(int fd)
{
    // A negative fd means the open, pipe or fcntl that produced it failed, and errno still holds
    // its cause.
    if (fd < 0)
    {
        return os_error(errno);
    }
    if (fd > 2)
    {
        return UniqueFd(fd);
    }
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec; the low
    // descriptor is closed either way, so on failure the caller owns nothing, and errno is saved
    // first because close may change it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int const err = errno;
    ::close(fd);
    if (moved < 0)
    {
        return os_error(err);
    }
    return UniqueFd(moved);
}

// Signal dispositions and the mask are inherited through fork and exec: a child gives itself, and
// the program it runs, the defaults. Only async-signal-safe calls, as it runs between fork and exec.
void default_signals()
{
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL and SIGSTOP, which can't be changed; the error is ignored.
    for (int sig = 1; sig < NSIG; ++sig)
    {
        (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

base::Result<std::array<UniqueFd, 2>> make_pipe()
{
    int fds[2];
    // Both ends are close-on-exec; a child gets its copy only through dup2, which clears the flag
    // on the target.
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        return os_error(errno);
    }
    auto read_end = above_stdio(fds[0]);
    auto write_end = above_stdio(fds[1]);
    // Both ends are wrapped before either error is checked, so when one fails the other is still
    // closed by its UniqueFd.
    if (!read_end)
    {
        return tl::unexpected(read_end.error());
    }
    if (!write_end)
    {
        return tl::unexpected(write_end.error());
    }
    return std::array<UniqueFd, 2>{std::move(*read_end), std::move(*write_end)};
}

// Closes every descriptor from `first` up except `except`; an `except` below `first` (such as -1)
// keeps none. With first 3 and except 7: 3 to 6 are closed, then 8 upward.
void close_from(int first, int except)
{
    if (except >= first)
    {
        if (except > first)
        {
            // Where close_range fails, the same range is closed one at a time.
            if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(except - 1), 0) != 0)
            {
                for (int fd = first; fd < except; ++fd)
                {
                    ::close(fd);
                }
            }
        }
        first = except + 1;
    }
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) != 0)
    {
        long const max = ::sysconf(_SC_OPEN_MAX);
        // With no known limit, 65536 is the bound.
        for (int fd = first; fd < (max > 0 ? max : 65536); ++fd)
        {
            ::close(fd);
        }
    }
}

// Retries on EINTR, so a signal during the wait never reads as a failure.
pid_t wait_pid(pid_t pid, int* status, int options)
{
    for (;;)
    {
        pid_t r = ::waitpid(pid, status, options);
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        return r;
    }
}

// Returns the bytes read; fewer than `size` only at end of file or on an error other than EINTR,
// so callers compare it with `size`.
std::size_t read_full(int fd, void* buffer, std::size_t size)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size)
    {
        ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

namespace
{

// The caller's environment with the overlay applied: same names replaced, new ones appended.
std::vector<std::string> merged_environment(std::vector<std::pair<std::string, std::string>> const& overlay)
{
    std::vector<std::string> env;
    // environ may be null in a process started with no environment.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        std::string_view entry(*e);
        // An entry with no '=' gives npos here, and the whole entry is its name.
        auto const eq = entry.find('=');
        auto const name = entry.substr(0, eq);
        bool replaced = false;
        for (auto const& [key, value] : overlay)
        {
            if (key == name)
            {
                replaced = true;
                break;
            }
        }
        if (!replaced)
        {
            env.emplace_back(entry);
        }
    }
    // Duplicate keys in the overlay are each appended, in the overlay's order.
    for (auto const& [key, value] : overlay)
    {
        env.push_back(key + "=" + value);
    }
    return env;
}

// The pointers point into the strings of `items`, with a null end as execve needs; `items` must
// not change or be destroyed while they are in use.
std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items)
    {
        out.push_back(item.data());
    }
    out.push_back(nullptr);
    return out;
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct Prepared
{
    std::string program;
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string working_dir;
    bool has_working_dir = false;
    // Indexed by the child's target: 0, 1 and 2.
    std::array<UniqueFd, 3> child_fds; // -1: inherit
    UniqueFd out_read;                 // the parent's ends of captured pipes
    UniqueFd err_read;
};

base::Result<UniqueFd> open_handle(Stdio const& handle, int target, UniqueFd& capture_read)
{
    // Returns the descriptor the child gets at `target`, empty to inherit; for Capture,
    // `capture_read` takes the parent's end.
    switch (handle.kind)
    {
    case Stdio::Kind::Inherit:
        return UniqueFd();
    case Stdio::Kind::Null:
        return above_stdio(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    case Stdio::Kind::Append:
    {
        // A log is never written through a link planted at its name, nor into a pipe.
        auto fd = open_in_place(handle.path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (!fd)
        {
            return tl::unexpected(fd.error());
        }
        return above_stdio(fd->release());
    }
    case Stdio::Kind::Capture:
    {
        auto pipe = make_pipe();
        if (!pipe)
        {
            return tl::unexpected(pipe.error());
        }
        // For stdin the child reads, so the parent keeps the write end.
        if (target == 0)
        {
            capture_read = std::move((*pipe)[1]);
            return std::move((*pipe)[0]);
        }
        capture_read = std::move((*pipe)[0]);
        return std::move((*pipe)[1]);
    }
    }
    return UniqueFd();
}

base::Result<Prepared> prepare(ProcessSpec const& spec, std::vector<std::pair<std::string, std::string>> const& env)
{
    Prepared p;
    p.program = spec.program.string();
    // argv[0] is the program path as given.
    p.argv_text.push_back(p.program);
    p.argv_text.insert(p.argv_text.end(), spec.args.begin(), spec.args.end());
    p.env_text = merged_environment(env);
    p.argv = pointers(p.argv_text);
    p.envp = pointers(p.env_text);
    if (spec.working_dir)
    {
        p.working_dir = spec.working_dir->string();
        p.has_working_dir = true;
    }
    // A captured stdin's write end lands here and is closed when prepare returns, so the child
    // reads end of file at once.
    UniqueFd unused;
    auto in = open_handle(spec.in, 0, unused);
    if (!in)
    {
        return tl::unexpected(in.error());
    }
    p.child_fds[0] = std::move(*in);
    auto out = open_handle(spec.out, 1, p.out_read);
    if (!out)
    {
        return tl::unexpected(out.error());
    }
    p.child_fds[1] = std::move(*out);
    if (spec.err.kind == Stdio::Kind::Append && spec.out.kind == Stdio::Kind::Append && spec.err.path == spec.out.path)
    {
        // One open file for both, as a log shared by stdout and stderr must be.
        auto dup = above_stdio(::fcntl(p.child_fds[1].get(), F_DUPFD_CLOEXEC, 3));
        if (!dup)
        {
            return tl::unexpected(dup.error());
        }
        p.child_fds[2] = std::move(*dup);
    }
    else
    {
        auto err = open_handle(spec.err, 2, p.err_read);
        if (!err)
        {
            return tl::unexpected(err.error());
        }
        p.child_fds[2] = std::move(*err);
    }
    return p;
}

// Runs in the child between fork and exec: system calls only. Never returns.
[[noreturn]] void exec_child(Prepared& p, ProcessSpec const& spec, pid_t parent, int report_fd)
{
    // Writes the errno to the report pipe, then exits with 127.
    auto fail = [report_fd](int err)
    {
        // The parent reads the errno from the report pipe; nothing else can be done here.
        (void)!::write(report_fd, &err, sizeof err);
        ::_exit(127);
    };

    // The child leads a new group whose id is its pid, so a kill of -pid reaches it and what it
    // starts.
    if (spec.own_group && ::setpgid(0, 0) != 0)
    {
        fail(errno);
    }
    if (spec.die_with_parent)
    {
        // Asks the kernel for SIGKILL when the parent ends.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        {
            fail(errno);
        }
        // The parent may have ended before the prctl: then no signal will ever come.
        if (::getppid() != parent)
        {
            ::_exit(127);
        }
    }

    default_signals();

    // All prepared descriptors are above 2, so dup2 onto 0 to 2 never overwrites one still to be
    // copied; dup2 also clears close-on-exec on the target, so these three survive the exec.
    for (int target = 0; target < 3; ++target)
    {
        int const fd = p.child_fds[static_cast<std::size_t>(target)].get();
        if (fd >= 0 && ::dup2(fd, target) < 0)
        {
            fail(errno);
        }
    }
    // Done after the dup2 calls; a relative program path is then resolved against this folder.
    if (p.has_working_dir && ::chdir(p.working_dir.c_str()) != 0)
    {
        fail(errno);
    }
    // The report pipe stays open until the exec itself closes it, as it is close-on-exec.
    close_from(3, report_fd);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    // Reached only when execve failed.
    fail(errno);
    ::_exit(127);
}

// Reads the exec report: empty means the exec succeeded.
int read_report(int fd)
{
    int err = 0;
    // Fewer bytes than an int, as when the exec closed the pipe with nothing written, counts as
    // success.
    return read_full(fd, &err, sizeof err) == sizeof err ? err : 0;
}

// A child killed by a signal gives exit code 0 and the signal: SIGKILL gives {0, 9}; otherwise the
// exit code and no signal.
ExitStatus to_exit_status(int status)
{
    if (WIFSIGNALED(status))
    {
        return ExitStatus{0, WTERMSIG(status)};
    }
    return ExitStatus{WEXITSTATUS(status), 0};
}

} // namespace

base::Result<Launched> launch(ProcessSpec const& spec, std::vector<std::pair<std::string, std::string>> const& env)
{
    auto prepared = prepare(spec, env);
    if (!prepared)
    {
        return tl::unexpected(prepared.error());
    }
    auto report = make_pipe();
    if (!report)
    {
        return tl::unexpected(report.error());
    }
    // Taken before the fork so the child can compare it with getppid.
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0)
    {
        return os_error(errno);
    }
    if (pid == 0)
    {
        exec_child(*prepared, spec, parent, (*report)[1].get());
    }
    if (spec.own_group)
    {
        // Also from this side, so a kill right after start reaches the group; the child may have
        // exec'd already, when this fails harmlessly.
        (void)::setpgid(pid, pid);
    }
    (*report)[1].reset();
    // Closing the parent's copies leaves the child the only holder, so a captured pipe reaches end
    // of file when the child is done with it.
    for (auto& fd : prepared->child_fds)
    {
        fd.reset();
    }
    // The read waits until the child writes an errno or exec closes its copy of the write end; the
    // parent's own copy is closed above so this can end.
    if (int const err = read_report((*report)[0].get()); err != 0)
    {
        // The child has already exited with 127; reaping it leaves no zombie.
        int status = 0;
        (void)wait_pid(pid, &status, 0);
        return os_error(err);
    }
    // out_read and err_read are empty unless that stream was captured.
    return Launched{pid, std::move(prepared->out_read), std::move(prepared->err_read)};
}

base::Result<void> launch_detached(ProcessSpec const& spec)
{
    auto prepared = prepare(spec, spec.env);
    if (!prepared)
    {
        return tl::unexpected(prepared.error());
    }
    auto report = make_pipe();
    if (!report)
    {
        return tl::unexpected(report.error());
    }
    int const report_fd = (*report)[1].get();
    pid_t const middle = ::fork();
    if (middle < 0)
    {
        return os_error(errno);
    }
    if (middle == 0)
    {
        // setsid makes the middle process leader of a new session, away from the caller's terminal
        // and group.
        if (::setsid() < 0)
        {
            int err = errno;
            (void)!::write(report_fd, &err, sizeof err);
            ::_exit(127);
        }
        pid_t const grandchild = ::fork();
        if (grandchild < 0)
        {
            int err = errno;
            (void)!::write(report_fd, &err, sizeof err);
            ::_exit(127);
        }
        if (grandchild == 0)
        {
            // The grandchild holds the report pipe through both forks, so its exec failure still
            // reaches this caller.
            exec_child(*prepared, spec, 0, report_fd);
        }
        // The grandchild is now init's (or a subreaper's) to reap.
        ::_exit(0);
    }
    (*report)[1].reset();
    for (auto& fd : prepared->child_fds)
    {
        fd.reset();
    }
    // The middle exits at once after its fork; reaping it doesn't wait for the grandchild, but the
    // report read below does, until its exec or failure.
    int status = 0;
    (void)wait_pid(middle, &status, 0);
    if (int const err = read_report((*report)[0].get()); err != 0)
    {
        return os_error(err);
    }
    return {};
}

base::Result<void> run_detached(void (*work)(void const* arg), void const* arg)
{
    auto report = make_pipe();
    if (!report)
    {
        return tl::unexpected(report.error());
    }
    // The grandchild closes this at close_from, before work runs, so only setup errors are
    // reported and work's outcome never is.
    int const report_fd = (*report)[1].get();
    auto const fail = [report_fd](int err)
    {
        (void)!::write(report_fd, &err, sizeof err);
        ::_exit(127);
    };
    pid_t const middle = ::fork();
    if (middle < 0)
    {
        return os_error(errno);
    }
    if (middle == 0)
    {
        if (::setsid() < 0)
        {
            fail(errno);
        }
        pid_t const grandchild = ::fork();
        if (grandchild < 0)
        {
            fail(errno);
        }
        if (grandchild == 0)
        {
            default_signals();
            // Nothing the caller holds open (a pipe a reader waits on to end, a listening socket) is
            // held any longer than the caller holds it.
            int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null < 0)
            {
                fail(errno);
            }
            for (int target = 0; target < 3; ++target)
            {
                if (::dup2(null, target) < 0)
                {
                    fail(errno);
                }
            }
            // Also closes the report pipe and the null descriptor when above 2; from here nothing
            // reaches the caller.
            close_from(3, -1);
            work(arg);
            ::_exit(0);
        }
        ::_exit(0);
    }
    (*report)[1].reset();
    int status = 0;
    (void)wait_pid(middle, &status, 0);
    // Returns once the grandchild closes the report pipe or writes an errno, as the middle has
    // exited and no other copy of the write end is left open.
    if (int const err = read_report((*report)[0].get()); err != 0)
    {
        return os_error(err);
    }
    return {};
}

PosixChild::PosixChild(pid_t pid, bool own_group)
    : pid_(pid)
    , own_group_(own_group)
{
}

// A child not yet reaped is killed (its group with own_group) and waited for, so none outlives the
// object as a zombie.
PosixChild::~PosixChild()
{
    if (!ended_)
    {
        kill();
        (void)wait();
    }
}

base::Result<std::optional<ExitStatus>> PosixChild::try_wait()
{
    if (ended_)
    {
        return ended_;
    }
    int status = 0;
    // With WNOHANG, 0 means the child still runs; an empty optional is returned for that.
    pid_t r = wait_pid(pid_, &status, WNOHANG);
    if (r < 0)
    {
        return os_error(errno);
    }
    if (r == 0)
    {
        return std::optional<ExitStatus>();
    }
    // The status is kept because a second waitpid for a reaped pid would fail.
    ended_ = to_exit_status(status);
    return ended_;
}

base::Result<ExitStatus> PosixChild::wait()
{
    if (ended_)
    {
        return *ended_;
    }
    int status = 0;
    if (wait_pid(pid_, &status, 0) < 0)
    {
        return os_error(errno);
    }
    ended_ = to_exit_status(status);
    return *ended_;
}

// With own_group the signal goes to the whole group, through the negative pid.
void PosixChild::kill()
{
    // After the reap the number may belong to someone else.
    if (!ended_)
    {
        (void)::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    }
}

} // namespace tillgrove::platform
