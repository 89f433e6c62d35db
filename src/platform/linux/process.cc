#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/linux/spawn.h"
#include "platform/linux/unique_fd.h"

namespace tillgrove::platform
{

namespace
{

// Reads a child's captured standard output and error into a CapturedRun. The child's end is watched
// too: a program it started may keep the pipes open long after it ended, and its output is complete
// once it has ended and the pipes are drained.
class CapturedPipes
{
  public:
    CapturedPipes(int out, int err, int ended, CapturedRun& run)
        : fds_{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}, pollfd{ended, POLLIN, 0}}
        , sinks_{&run.out, &run.err}
    {
    }

    // True while either pipe may still bring output.
    bool open() const { return open_count_ > 0; }

    // Waits up to `wait_ms` (-1: no limit) and reads what arrived. True once the child has ended and
    // what it left in the pipes is read.
    base::Result<bool> read_some(int wait_ms)
    {
        int r = ::poll(fds_.data(), fds_.size(), wait_ms);
        if (r < 0)
        {
            if (errno == EINTR)
            {
                return false;
            }
            return os_error(errno);
        }
        if (fds_[2].fd >= 0 && fds_[2].revents != 0)
        {
            for (std::size_t i = 0; i < 2; ++i)
            {
                if (fds_[i].fd >= 0 && ::fcntl(fds_[i].fd, F_SETFL, O_NONBLOCK) == 0)
                {
                    drain(i);
                }
            }
            return true;
        }
        for (std::size_t i = 0; i < 2; ++i)
        {
            if (fds_[i].fd >= 0 && fds_[i].revents != 0)
            {
                read_once(i);
            }
        }
        return false;
    }

  private:
    // Reads what one pipe holds until it is empty or closed.
    void drain(std::size_t i)
    {
        for (;;)
        {
            ssize_t n = ::read(fds_[i].fd, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return;
            }
            sinks_[i]->append(buffer_, static_cast<std::size_t>(n));
        }
    }

    void read_once(std::size_t i)
    {
        ssize_t n = ::read(fds_[i].fd, buffer_, sizeof buffer_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
        {
            return;
        }
        if (n <= 0)
        {
            fds_[i].fd = -1;
            --open_count_;
            return;
        }
        sinks_[i]->append(buffer_, static_cast<std::size_t>(n));
    }

    std::array<pollfd, 3> fds_;
    std::array<std::string*, 2> sinks_;
    int open_count_ = 2;
    char buffer_[16384];
};

// The children of run_captured that run now, so that a process on its way out can end them. A child is
// listed from its start until its end has been seen and before it is reaped: until then its process id
// (and with own_group its group's) can't name another process.
class CapturedChildren
{
  public:
    // Lists the child; one listed after end_all is killed at once.
    void add(pid_t pid, bool own_group)
    {
        std::lock_guard lock(mutex_);
        running_[pid] = own_group;
        if (ending_)
        {
            end(pid, own_group);
        }
    }

    void remove(pid_t pid)
    {
        std::lock_guard lock(mutex_);
        running_.erase(pid);
    }

    [[nodiscard]] bool ending() const
    {
        std::lock_guard lock(mutex_);
        return ending_;
    }

    void end_all()
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        for (auto const& [pid, own_group] : running_)
        {
            end(pid, own_group);
        }
    }

  private:
    static void end(pid_t pid, bool own_group)
    {
        // A child that ended already needs nothing: the error is ignored.
        (void)::kill(own_group ? -pid : pid, SIGKILL);
    }

    mutable std::mutex mutex_;
    bool ending_ = false;
    std::map<pid_t, bool> running_;
};

CapturedChildren& captured_children()
{
    // Never destroyed: threads of the blocking pool may still run children while the process exits.
    static auto* children = new CapturedChildren(); // NOLINT(cppcoreguidelines-owning-memory)
    return *children;
}

// Lists one child of run_captured for as long as it lives.
class CapturedChild
{
  public:
    CapturedChild(pid_t pid, bool own_group)
        : pid_(pid)
    {
        captured_children().add(pid, own_group);
    }
    CapturedChild(CapturedChild const&) = delete;
    CapturedChild& operator=(CapturedChild const&) = delete;
    ~CapturedChild() { unlist(); }

    void unlist()
    {
        if (pid_ > 0)
        {
            captured_children().remove(std::exchange(pid_, 0));
        }
    }

  private:
    pid_t pid_;
};

// Waits until the child behind the descriptor has ended; at once without one.
void wait_until_ended(int ended)
{
    pollfd watch{ended, POLLIN, 0};
    while (ended >= 0 && ::poll(&watch, 1, -1) < 0 && errno == EINTR)
    {
    }
}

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

} // namespace

std::unique_ptr<ProcessApi> make_process_api()
{
    return std::make_unique<PosixProcessApi>();
}

base::Result<CapturedRun> run_captured(ProcessSpec spec, std::optional<std::chrono::milliseconds> limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    spec.in = Stdio::null();
    spec.out = Stdio::capture();
    spec.err = Stdio::capture();
    if (captured_children().ending())
    {
        return base::fail(ProcessEnding);
    }
    auto launched = launch(spec, spec.env);
    if (!launched)
    {
        return tl::unexpected(launched.error());
    }
    PosixChild child(launched->pid, spec.own_group);
    // Declared after the child, so it is unlisted before the child's destructor reaps it.
    CapturedChild listed(launched->pid, spec.own_group);
    CapturedRun run;
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, launched->pid, 0)));
    CapturedPipes pipes(launched->out_read.get(), launched->err_read.get(), ended.get(), run);
    while (pipes.open())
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
        auto finished = pipes.read_some(wait_ms);
        if (!finished)
        {
            return tl::unexpected(finished.error());
        }
        if (*finished)
        {
            break;
        }
    }
    // Unlisted only once it has ended, and before it is reaped.
    wait_until_ended(ended.get());
    listed.unlist();
    auto status = child.wait();
    if (!status)
    {
        return tl::unexpected(status.error());
    }
    run.status = *status;
    return run;
}

void end_captured_runs()
{
    captured_children().end_all();
}

base::Result<void> start_detached(ProcessSpec const& spec)
{
    ProcessSpec detached = spec;
    auto const kept = [](Stdio const& handle)
    {
        return handle.kind == Stdio::Kind::Append ? handle : Stdio::null();
    };
    detached.in = Stdio::null();
    detached.out = kept(spec.out);
    detached.err = kept(spec.err);
    detached.own_group = false;
    detached.die_with_parent = false;
    return launch_detached(detached);
}

bool kill_process(int pid, std::vector<std::string> const& args, std::chrono::milliseconds limit)
{
    if (pid <= 0)
    {
        return true;
    }
    // The descriptor names this one process: once it is open, a process id used again by someone
    // else can't be reached through it.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0)
    {
        return errno == ESRCH;
    }
    auto const ended = [&](int wait_ms)
    {
        pollfd watch{process.get(), POLLIN, 0};
        return ::poll(&watch, 1, wait_ms) > 0;
    };
    auto const line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (ended(0))
    {
        return true;
    }
    if (!line)
    {
        return false;
    }
    // The arguments, each ended by a zero byte, after the program's name.
    std::vector<std::string> words;
    for (std::size_t start = 0; start < line->size();)
    {
        auto const end = line->find('\0', start);
        words.push_back(line->substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? line->size() : end + 1;
    }
    if (words.size() < args.size() + 1 || !std::equal(args.begin(), args.end(), words.begin() + 1))
    {
        return true;
    }
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    {
        return false;
    }
    auto const count = std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<int>::max());
    return ended(static_cast<int>(count));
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
