#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"
#include "platform/random.h"

extern char** environ;

namespace tillgrove::platform
{

namespace
{

// Descriptors handed to a child are kept above the standard three, so the child's dup2 calls can't
// overwrite one that is still to be copied.
base::Result<UniqueFd> above_stdio(int fd)
{
    if (fd < 0)
    {
        return os_error(errno);
    }
    if (fd > 2)
    {
        return UniqueFd(fd);
    }
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int const err = errno;
    ::close(fd);
    if (moved < 0)
    {
        return os_error(err);
    }
    return UniqueFd(moved);
}

base::Result<std::array<UniqueFd, 2>> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        return os_error(errno);
    }
    auto read_end = above_stdio(fds[0]);
    auto write_end = above_stdio(fds[1]);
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

// The caller's environment with the overlay applied: same names replaced, new ones appended.
std::vector<std::string> merged_environment(std::vector<std::pair<std::string, std::string>> const& overlay)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        std::string_view entry(*e);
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
    for (auto const& [key, value] : overlay)
    {
        env.push_back(key + "=" + value);
    }
    return env;
}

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
    std::array<UniqueFd, 3> child_fds; // -1: inherit
    UniqueFd out_read;                 // the parent's ends of captured pipes
    UniqueFd err_read;
};

base::Result<UniqueFd> open_handle(Stdio const& handle, int target, UniqueFd& capture_read)
{
    switch (handle.kind)
    {
    case Stdio::Kind::Inherit:
        return UniqueFd();
    case Stdio::Kind::Null:
        return above_stdio(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    case Stdio::Kind::Append:
        return above_stdio(::open(handle.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    case Stdio::Kind::Capture:
    {
        auto pipe = make_pipe();
        if (!pipe)
        {
            return tl::unexpected(pipe.error());
        }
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

void close_from(int first, int except)
{
    if (except >= first)
    {
        if (except > first)
        {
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
        for (int fd = first; fd < (max > 0 ? max : 65536); ++fd)
        {
            ::close(fd);
        }
    }
}

// Runs in the child between fork and exec: system calls only. Never returns.
[[noreturn]] void exec_child(Prepared& p, ProcessSpec const& spec, pid_t parent, int report_fd)
{
    auto fail = [report_fd](int err)
    {
        // The parent reads the errno from the report pipe; nothing else can be done here.
        (void)!::write(report_fd, &err, sizeof err);
        ::_exit(127);
    };

    if (spec.own_group && ::setpgid(0, 0) != 0)
    {
        fail(errno);
    }
    if (spec.die_with_parent)
    {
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

    // Signal dispositions and the mask are inherited through exec; give the program the defaults.
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
    {
        (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int target = 0; target < 3; ++target)
    {
        int const fd = p.child_fds[static_cast<std::size_t>(target)].get();
        if (fd >= 0 && ::dup2(fd, target) < 0)
        {
            fail(errno);
        }
    }
    if (p.has_working_dir && ::chdir(p.working_dir.c_str()) != 0)
    {
        fail(errno);
    }
    close_from(3, report_fd);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    fail(errno);
    ::_exit(127);
}

// Reads the exec report: empty means the exec succeeded.
int read_report(int fd)
{
    int err = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&err);
    while (got < sizeof err)
    {
        ssize_t n = ::read(fd, bytes + got, sizeof err - got);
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
    return got == sizeof err ? err : 0;
}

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

ExitStatus to_exit_status(int status)
{
    if (WIFSIGNALED(status))
    {
        return ExitStatus{0, WTERMSIG(status)};
    }
    return ExitStatus{WEXITSTATUS(status), 0};
}

struct Launched
{
    pid_t pid;
    UniqueFd out_read;
    UniqueFd err_read;
};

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
    for (auto& fd : prepared->child_fds)
    {
        fd.reset();
    }
    if (int const err = read_report((*report)[0].get()); err != 0)
    {
        int status = 0;
        (void)wait_pid(pid, &status, 0);
        return os_error(err);
    }
    return Launched{pid, std::move(prepared->out_read), std::move(prepared->err_read)};
}

class PosixChild final : public ChildProcess
{
  public:
    PosixChild(pid_t pid, bool own_group)
        : pid_(pid)
        , own_group_(own_group)
    {
    }
    ~PosixChild() override
    {
        if (!ended_)
        {
            kill();
            (void)wait();
        }
    }
    PosixChild(PosixChild const&) = delete;
    PosixChild& operator=(PosixChild const&) = delete;

    int pid() const override { return pid_; }

    base::Result<std::optional<ExitStatus>> try_wait() override
    {
        if (ended_)
        {
            return ended_;
        }
        int status = 0;
        pid_t r = wait_pid(pid_, &status, WNOHANG);
        if (r < 0)
        {
            return os_error(errno);
        }
        if (r == 0)
        {
            return std::optional<ExitStatus>();
        }
        ended_ = to_exit_status(status);
        return ended_;
    }

    base::Result<ExitStatus> wait() override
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

    void kill() override
    {
        // After the reap the number may belong to someone else.
        if (!ended_)
        {
            (void)::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        }
    }

    bool ended() const { return ended_.has_value(); }

  private:
    pid_t pid_;
    bool own_group_;
    std::optional<ExitStatus> ended_;
};

class PosixProcessApi final : public ProcessApi
{
  public:
    base::Result<std::unique_ptr<ChildProcess>> start(ProcessSpec const& spec) override
    {
        auto launched = launch(spec, spec.env);
        if (!launched)
        {
            return tl::unexpected(launched.error());
        }
        return std::make_unique<PosixChild>(launched->pid, spec.own_group);
    }
};

// ---- The job: a watcher process that ends the whole tree when the job's owner ends ----
//
// The kernel's parent-death signal reaches only direct children, and a process group only the
// processes that stay in it (a terminal program starts its shell in a new session). So each child
// started through the job carries a marker variable in its environment, which every program it
// starts inherits, and its process group is registered with a watcher process. The watcher holds
// one end of a socket pair; when the owner ends for any reason its end closes, and the watcher
// kills the registered groups and every process that carries the marker or descends from one that
// does, sweeping until a sweep finds none. The marker's value is the job's and then the child's own
// number ("<job>.<n>"): stopping one child, or finding it ended, sweeps that child's tree the same way.

constexpr char JobVariable[] = "TILLGROVE_JOB";
constexpr std::size_t MaxGroups = 1024;
constexpr std::size_t MaxProcs = 1 << 15;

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

// In zero pages that this process never touches beyond the pattern.
WatcherState watcher_state;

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
    if (state == 'Z' || state == 'X' || state == '\0')
    {
        return false;
    }
    ++p;
    ppid = static_cast<pid_t>(parse_number(p));
    pgid = static_cast<pid_t>(parse_number(p));
    return true;
}

struct LinuxDirent
{
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// One sweep: marks and kills; gives how many processes it killed.
std::size_t sweep(WatcherState& st)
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
            off += d->reclen;
            long pid = 0;
            char const* s = d->name;
            if (*s < '1' || *s > '9')
            {
                continue;
            }
            for (; *s >= '0' && *s <= '9'; ++s)
            {
                pid = pid * 10 + (*s - '0');
            }
            if (*s != '\0' || pid == self || count >= MaxProcs)
            {
                continue;
            }
            ProcEntry e{static_cast<pid_t>(pid), 0, 0, false};
            if (!read_stat(e.pid, e.ppid, e.pgid))
            {
                continue;
            }
            for (std::size_t g = 0; g < st.group_count && !e.marked; ++g)
            {
                e.marked = st.groups[g] == e.pgid;
            }
            if (!e.marked)
            {
                e.marked = has_marker(e.pid, st);
            }
            st.procs[count++] = e;
        }
    }
    ::close(dir);

    // Descendants of marked processes, whatever their environment.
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
    std::size_t killed = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (st.procs[i].marked && ::kill(st.procs[i].pid, SIGKILL) == 0)
        {
            ++killed;
        }
    }
    return killed;
}

// Sweeps until a sweep kills nothing (each kill may have let a new process start just before).
void sweep_until_none(WatcherState& st)
{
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

[[noreturn]] void run_watcher(int sock)
{
    WatcherState& st = watcher_state;
    // Out of the owner's process group, so a terminal's interrupt for the owner leaves it to clean up.
    (void)::setpgid(0, 0);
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
    if (sock != 3)
    {
        (void)::dup2(sock, 3);
        sock = 3;
    }
    close_from(4, -1);
    (void)::chdir("/");

    // Records of five bytes: '+' or '-' and a process group id.
    char record[5];
    std::size_t got = 0;
    for (;;)
    {
        ssize_t n = ::read(sock, record + got, sizeof record - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (got < sizeof record)
        {
            continue;
        }
        got = 0;
        pid_t pgid = 0;
        std::memcpy(&pgid, record + 1, sizeof pgid);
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
    sweep_until_none(st);
    ::_exit(0);
}

class JobProcessApi;

class JobChild final : public ChildProcess
{
  public:
    JobChild(std::unique_ptr<PosixChild> inner, JobProcessApi& job, bool registered, std::string marker, bool own_group)
        : inner_(std::move(inner))
        , job_(job)
        , registered_(registered)
        , marker_(std::move(marker))
        , own_group_(own_group)
    {
    }
    ~JobChild() override;
    JobChild(JobChild const&) = delete;
    JobChild& operator=(JobChild const&) = delete;

    int pid() const override { return inner_->pid(); }
    base::Result<std::optional<ExitStatus>> try_wait() override
    {
        bool const was_running = !inner_->ended();
        auto r = inner_->try_wait();
        if (r && *r)
        {
            if (was_running)
            {
                // What it started lives on after it: a service that is started again would meet it.
                sweep_tree(false);
            }
            unregister();
        }
        return r;
    }
    base::Result<ExitStatus> wait() override
    {
        bool const was_running = !inner_->ended();
        auto r = inner_->wait();
        if (r)
        {
            if (was_running)
            {
                sweep_tree(false);
            }
            unregister();
        }
        return r;
    }
    // Ends the child and everything it started: its group, whatever carries its marker, and whatever
    // descends from those.
    void kill() override
    {
        if (!inner_->ended())
        {
            sweep_tree(true);
            inner_->kill();
        }
    }

  private:
    void unregister();
    // `alive`: the child is not reaped yet, so its number still names it and its group.
    void sweep_tree(bool alive)
    {
        auto st = std::make_unique<WatcherState>();
        set_pattern(*st, marker_, true);
        if (alive && own_group_)
        {
            st->groups[st->group_count++] = inner_->pid();
        }
        sweep_until_none(*st);
    }

    std::unique_ptr<PosixChild> inner_;
    JobProcessApi& job_;
    bool registered_;
    std::string marker_;
    bool own_group_;
};

class JobProcessApi final : public ProcessApi
{
  public:
    JobProcessApi(UniqueFd sock, pid_t watcher, std::string marker)
        : sock_(std::move(sock))
        , watcher_(watcher)
        , marker_(std::move(marker))
    {
    }
    ~JobProcessApi() override = default;
    JobProcessApi(JobProcessApi const&) = delete;
    JobProcessApi& operator=(JobProcessApi const&) = delete;

    base::Result<std::unique_ptr<ChildProcess>> start(ProcessSpec const& spec) override
    {
        auto env = spec.env;
        auto child_marker = marker_ + "." + std::to_string(++children_);
        env.emplace_back(JobVariable, child_marker);
        auto launched = launch(spec, env);
        if (!launched)
        {
            return tl::unexpected(launched.error());
        }
        auto child = std::make_unique<PosixChild>(launched->pid, spec.own_group);
        bool registered = false;
        if (spec.own_group)
        {
            registered = send('+', launched->pid);
        }
        return std::make_unique<JobChild>(std::move(child), *this, registered, std::move(child_marker), spec.own_group);
    }

    bool send(char op, pid_t pgid)
    {
        if (!sock_)
        {
            return false;
        }
        char record[5];
        record[0] = op;
        std::memcpy(record + 1, &pgid, sizeof pgid);
        for (;;)
        {
            ssize_t n = ::send(sock_.get(), record, sizeof record, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n == static_cast<ssize_t>(sizeof record))
            {
                return true;
            }
            break;
        }
        // The watcher is gone: the marker still tells nothing to anyone, so drop the job quietly and
        // reap the watcher rather than leave a zombie.
        sock_.reset();
        int status = 0;
        (void)wait_pid(watcher_, &status, WNOHANG);
        return false;
    }

  private:
    UniqueFd sock_;
    pid_t watcher_;
    std::string marker_;
    std::uint64_t children_ = 0;
};

JobChild::~JobChild()
{
    if (!inner_->ended())
    {
        kill();
        (void)inner_->wait();
    }
    unregister();
}

void JobChild::unregister()
{
    if (registered_)
    {
        registered_ = false;
        (void)job_.send('-', inner_->pid());
    }
}

std::string hex_marker()
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::array<std::byte, 16> bytes{};
    random_bytes(bytes);
    std::string out;
    for (auto b : bytes)
    {
        out.push_back(Digits[static_cast<unsigned>(b) >> 4]);
        out.push_back(Digits[static_cast<unsigned>(b) & 0xF]);
    }
    return out;
}

} // namespace

std::unique_ptr<ProcessApi> make_process_api()
{
    return std::make_unique<PosixProcessApi>();
}

base::Result<std::unique_ptr<ProcessApi>> make_job_process_api()
{
    auto marker = hex_marker();
    // Prepared before fork, so the watcher allocates nothing.
    set_pattern(watcher_state, marker + ".", false);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        return os_error(errno);
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    pid_t const pid = ::fork();
    if (pid < 0)
    {
        return os_error(errno);
    }
    if (pid == 0)
    {
        ::close(pair[0]);
        run_watcher(pair[1]);
    }
    theirs.reset();
    return std::make_unique<JobProcessApi>(std::move(ours), pid, std::move(marker));
}

base::Result<CapturedRun> run_captured(ProcessSpec spec, std::optional<std::chrono::milliseconds> limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    spec.in = Stdio::null();
    spec.out = Stdio::capture();
    spec.err = Stdio::capture();
    auto launched = launch(spec, spec.env);
    if (!launched)
    {
        return tl::unexpected(launched.error());
    }
    PosixChild child(launched->pid, spec.own_group);
    CapturedRun run;
    // The child's end is watched too: a program it started may keep the pipes open long after it
    // ended, and its output is complete once it has ended and the pipes are drained.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, launched->pid, 0)));
    std::array<pollfd, 3> fds{pollfd{launched->out_read.get(), POLLIN, 0},
                              pollfd{launched->err_read.get(), POLLIN, 0},
                              pollfd{ended.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_count = 2;
    char buffer[16384];
    auto drain = [&](std::size_t i)
    {
        for (;;)
        {
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    };
    while (open_count > 0)
    {
        int wait_ms = -1;
        if (limit)
        {
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
            {
                // The child's destructor kills it (its group with own_group) and reaps it.
                return base::fail(TimeLimitPassed);
            }
            wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
        }
        int r = ::poll(fds.data(), fds.size(), wait_ms);
        if (r < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return os_error(errno);
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0)
        {
            for (std::size_t i = 0; i < 2; ++i)
            {
                if (fds[i].fd >= 0 && ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK) == 0)
                {
                    drain(i);
                }
            }
            break;
        }
        for (std::size_t i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
            {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
            {
                continue;
            }
            if (n <= 0)
            {
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    auto status = child.wait();
    if (!status)
    {
        return tl::unexpected(status.error());
    }
    run.status = *status;
    return run;
}

base::Result<void> start_detached(ProcessSpec const& spec)
{
    ProcessSpec detached = spec;
    detached.in = Stdio::null();
    detached.out = Stdio::null();
    detached.err = Stdio::null();
    detached.own_group = false;
    detached.die_with_parent = false;
    auto prepared = prepare(detached, detached.env);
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
            exec_child(*prepared, detached, 0, report_fd);
        }
        // The grandchild is now init's (or a subreaper's) to reap.
        ::_exit(0);
    }
    (*report)[1].reset();
    for (auto& fd : prepared->child_fds)
    {
        fd.reset();
    }
    int status = 0;
    (void)wait_pid(middle, &status, 0);
    if (int const err = read_report((*report)[0].get()); err != 0)
    {
        return os_error(err);
    }
    return {};
}

base::Result<std::filesystem::path> current_executable()
{
    std::array<char, 4096> buffer{};
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0)
    {
        return os_error(errno);
    }
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

} // namespace tillgrove::platform
