// The job (make_job_process_api): starts the watcher of job_watcher.h, registers each child's group
// with it and sweeps one child's tree when that child is stopped or found ended.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/job_watcher.h"
#include "platform/linux/spawn.h"
#include "platform/process.h"
#include "platform/random.h"

namespace tillgrove::platform
{

namespace
{

// In zero pages that this process never touches beyond the pattern.
WatcherState watcher_state;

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

} // namespace

base::Result<std::unique_ptr<ProcessApi>> make_job_process_api()
{
    auto marker = random_hex(16);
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
        run_watcher(pair[1], watcher_state);
    }
    theirs.reset();
    return std::make_unique<JobProcessApi>(std::move(ours), pid, std::move(marker));
}

} // namespace tillgrove::platform
