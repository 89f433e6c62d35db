/*
 * Exercises the process layer: starting programs through make_process_api, waiting for them,
 * capturing their output with run_captured, time limits, process groups, ties to a parent's death,
 * job trees and detached starts. Most tests build a ProcessSpec with the shell helper, run it, and
 * check the outcome against waitpid, /proc and pid files that the scripts write into a Sandbox.
 * Scripts that others poll write to a .tmp file and rename it, so a reader sees either no file or
 * the whole content. in_a_process_that_dies forks an owner that starts children and is then
 * killed, so a test can watch what becomes of those children. Several tests change process-wide
 * state (environment variables, the SIGPIPE disposition, the thread's signal mask), and the signal
 * state is put back before anything is asserted.
 */
#include <array>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

using namespace std::chrono_literals;
using test::process_alive;
using test::read_pids;
using test::wait_until;

// Only program and args are set, so every other field keeps ProcessSpec's default; callers add a
// group, handles or environment themselves.
ProcessSpec shell(std::string const& script)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return spec;
}

TEST(Process, ExitCodesAndSignals)
{
    struct Row
    {
        char const* name;
        char const* script;
        ExitStatus status;
        int exit_code;
    };
    // The shell keeps only the low 8 bits of an exit code, so 300 becomes 300 - 256 = 44. A signal
    // death gives code 0 with the signal recorded, and exit_code() reports 128 plus the signal
    // number, which is 143 for SIGTERM on Linux.
    std::array<Row, 4> const rows{{
        {"success", "exit 0", {0, 0}, 0},
        {"a code", "exit 7", {7, 0}, 7},
        {"only 8 bits", "exit 300", {44, 0}, 44},
        {"a signal", "kill -TERM $$", {0, SIGTERM}, 128 + SIGTERM},
    }};
    auto api = make_process_api();
    for (auto const& row : rows)
    {
        auto child = api->start(shell(row.script));
        ASSERT_TRUE(child) << row.name;
        auto status = (*child)->wait();
        ASSERT_TRUE(status) << row.name;
        EXPECT_EQ(*status, row.status) << row.name;
        EXPECT_EQ(status->exit_code(), row.exit_code) << row.name;
        // Asking again after the end gives the same answer.
        auto again = (*child)->try_wait();
        // try_wait yields an optional status inside a result; both must be present, because the
        // child has already been reaped by wait.
        ASSERT_TRUE(again && *again) << row.name;
        EXPECT_EQ(**again, row.status) << row.name;
    }
}

TEST(Process, ProgramsThatCannotStartReportTheSystemError)
{
    test::Sandbox sandbox;
    sandbox.write("plain", "not a program");
    struct Row
    {
        char const* name;
        std::filesystem::path program;
        char const* message;
    };
    // A folder given as the program fails with the same Permission denied text as a plain file
    // without execute rights.
    std::array<Row, 3> const rows{{
        {"missing", sandbox.path("missing"), "No such file or directory"},
        {"not executable", sandbox.path("plain"), "Permission denied"},
        {"a folder", sandbox.root(), "Permission denied"},
    }};
    auto api = make_process_api();
    for (auto const& row : rows)
    {
        ProcessSpec spec;
        spec.program = row.program;
        auto child = api->start(spec);
        ASSERT_FALSE(child) << row.name;
        EXPECT_EQ(child.error().message, row.message) << row.name;
        // run_captured reports the same system text as start, so both paths carry the failure of
        // the exec back to the caller.
        auto captured = run_captured(spec);
        ASSERT_FALSE(captured) << row.name;
        EXPECT_EQ(captured.error().message, row.message) << row.name;
    }
    ProcessSpec spec = shell("exit 0");
    spec.working_dir = sandbox.path("missing");
    // Only the failure matters for a missing working folder; its message is not checked.
    EXPECT_FALSE(api->start(spec));
    spec = shell("exit 0");
    // Appending does not create missing parent folders, so opening the log fails before the
    // program runs.
    spec.out = Stdio::append(sandbox.path("missing/log"));
    auto child = api->start(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory");
}

TEST(Process, ArgumentsAndEnvironmentPassUnchanged)
{
    ::setenv("TG_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("TG_PROCESS_TEST_REPLACE", "old", 1);
    ProcessSpec spec;
    spec.program = "/usr/bin/env";
    // With -0, env ends each entry with a NUL instead of a newline, so values holding spaces,
    // quotes or newlines still split cleanly.
    spec.args = {"-0"};
    spec.env = {{"TG_PROCESS_TEST_REPLACE", "new"}, {"TG_PROCESS_TEST_NEW", "a b;$x\"'"}};
    auto run = run_captured(spec);
    ASSERT_TRUE(run);
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < run->out.size();)
    {
        auto end = run->out.find('\0', start);
        entries.push_back(run->out.substr(start, end - start));
        start = end + 1;
    }
    auto count = [&entries](std::string const& entry)
    {
        return std::count(entries.begin(), entries.end(), entry);
    };
    EXPECT_EQ(count("TG_PROCESS_TEST_KEEP=kept"), 1);
    EXPECT_EQ(count("TG_PROCESS_TEST_REPLACE=new"), 1);
    // A zero count for the old value shows that the spec's entry replaced the inherited one
    // instead of being added beside it.
    EXPECT_EQ(count("TG_PROCESS_TEST_REPLACE=old"), 0);
    EXPECT_EQ(count("TG_PROCESS_TEST_NEW=a b;$x\"'"), 1);

    // No shell: each argument arrives as it is, spaces, quotes and non-UTF-8 bytes included.
    spec = ProcessSpec{};
    spec.program = "/usr/bin/printf";
    // Without a shell, "*" is not globbed, "$HOME" is not expanded, and the lone 0xff byte passes
    // through untouched.
    spec.args = {"[%s]", "a b", "\"$HOME\"", "*", "\xff"};
    run = run_captured(spec);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "[a b][\"$HOME\"][*][\xff]");
}

TEST(Process, HandlesAppendNullAndWorkingFolder)
{
    test::Sandbox sandbox;
    sandbox.write("log", "before\n");
    // cat reads the null input and ends at once, and pwd shows that the working folder was
    // applied.
    auto spec = shell("echo out; echo err >&2; cat; pwd");
    spec.in = Stdio::null();
    spec.out = Stdio::append(sandbox.path("log"));
    spec.err = Stdio::append(sandbox.path("log"));
    spec.working_dir = sandbox.root();
    auto api = make_process_api();
    for (int i = 0; i < 2; ++i)
    {
        auto child = api->start(spec);
        ASSERT_TRUE(child);
        ASSERT_TRUE((*child)->wait());
    }
    auto const once = "out\nerr\n" + sandbox.root().string() + "\n";
    // Both runs appended after the existing "before" line, in order, with stdout and stderr
    // interleaved as written, so append never truncates.
    EXPECT_EQ(sandbox.read("log"), "before\n" + once + once);
}

TEST(Process, CapturedOutputsAreDrainedTogether)
{
    // Far more than a pipe holds on the side read second.
    auto run = run_captured(shell("head -c 2000000 /dev/zero | tr '\\0' e >&2; echo done; cat"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, (ExitStatus{0, 0}));
    EXPECT_EQ(run->out, "done\n");
    EXPECT_EQ(run->err.size(), 2000000u);
}

TEST(Process, CaptureEndsWithTheChildEvenWhenItsOwnChildKeepsThePipes)
{
    // The background sleep inherits both pipes and holds them open for 300 s, so the capture must
    // end when the shell exits and not when the pipes close.
    auto run = run_captured(shell("sleep 300 & echo $!; echo bye >&2"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->err, "bye\n");
    int const left = std::stoi(run->out);
    // The leftover sleep is still running after the capture returns, so the test kills it itself.
    EXPECT_TRUE(process_alive(left));
    ::kill(left, SIGKILL);
}

TEST(Process, CaptureWithATimeLimit)
{
    struct Row
    {
        char const* name;
        char const* script;
        std::chrono::milliseconds limit;
        bool passes_limit;
    };
    std::array<Row, 3> const rows{{
        {"ends in time", "echo quick", 30s, false},
        // Long enough for a busy machine's shell to have started its own child first.
        {"hangs without a word", "sleep 300", 2s, true},
        // Output keeps coming, so no quiet moment ever lets the limit be noticed late.
        {"keeps talking", "while :; do echo tick; sleep 0.01; done", 2s, true},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        // The grandchild tells whether the whole group went with the probe.
        auto spec = shell(std::string("sleep 300 & echo $! > ") + sandbox.path("pid").string() + "; " + row.script);
        spec.own_group = true;
        auto run = run_captured(spec, row.limit);
        // A run within its limit succeeds and leaves the grandchild running, so the test kills it.
        if (!row.passes_limit)
        {
            ASSERT_TRUE(run) << row.name;
            EXPECT_EQ(run->out, "quick\n") << row.name;
            ::kill(read_pids(sandbox.path("pid"))[0], SIGKILL);
            continue;
        }
        ASSERT_FALSE(run) << row.name;
        EXPECT_EQ(run.error().message, TimeLimitPassed) << row.name;
        auto const pids = read_pids(sandbox.path("pid"));
        ASSERT_EQ(pids.size(), 1u) << row.name;
        // The grandchild dies within 5 s, so the limit ended the whole group, not just the shell.
        EXPECT_TRUE(wait_until([&] { return !process_alive(pids[0]); }, 5s)) << row.name;
    }
}

TEST(Process, ChildrenGetNoOtherDescriptors)
{
    test::Sandbox sandbox;
    sandbox.write("file", "x");
    int const leaked = ::open(sandbox.path("file").c_str(), O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // $$ is the shell's own pid, so ls lists the shell's descriptors and not the directory handle
    // that ls opens itself.
    auto run = run_captured(shell("ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(run);
    // Only 0, 1 and 2 remain although the test left a descriptor inheritable, so start closes
    // every other inherited descriptor.
    EXPECT_EQ(run->out, "0\n1\n2\n");
}

// A program started with SIGPIPE ignored never ends on a closed pipe (`yes | head` runs on), and a signal
// blocked in the caller's thread never reaches it: each start gives the program the defaults.
TEST(Process, ProgramsStartWithEverySignalAtItsDefault)
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction before
    {
    };
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t mask_before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

    // Read by grep itself: a shell clears the mask it was given.
    ProcessSpec read_own;
    read_own.program = "/bin/grep";
    read_own.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    // grep is run directly, not through a shell, so it reports the blocked and ignored masks
    // exactly as it received them.
    auto captured = run_captured(read_own);
    // A detached start's output goes nowhere: a shell writes what it was given to a file.
    test::Sandbox sandbox;
    auto const file = sandbox.path("ignored");
    // The detached shell writes to a .tmp file and renames it, so the wait below never sees half
    // the line.
    ASSERT_TRUE(start_detached(shell("grep -E '^SigIgn' /proc/$$/status > " + file.string() + ".tmp; mv " +
                                     file.string() + ".tmp " + file.string())));
    bool const written = wait_until([&] { return std::filesystem::exists(file); }, 5s);

    ::sigaction(SIGPIPE, &before, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    // The disposition and the mask are restored before the first ASSERT, so a failing check cannot
    // leave SIGPIPE ignored or SIGUSR1 blocked for later tests.
    ASSERT_TRUE(captured);
    // All-zero masks mean that no signal was blocked or ignored in the child, although both were
    // set in the caller.
    EXPECT_EQ(captured->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << "a captured run";
    ASSERT_TRUE(written);
    EXPECT_EQ(sandbox.read("ignored"), "SigIgn:\t0000000000000000\n") << "a detached start";
}

TEST(Process, KillReachesTheWholeGroup)
{
    test::Sandbox sandbox;
    // The final wait keeps the shell alive until its sleep ends, so the child is still running
    // when try_wait is called.
    auto spec = shell("sleep 300 & echo $! > " + sandbox.path("pids").string() + "; wait");
    spec.own_group = true;
    auto api = make_process_api();
    auto child = api->start(spec);
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_until([&] { return read_pids(sandbox.path("pids")).size() == 1; }, 5s));
    int const grandchild = read_pids(sandbox.path("pids"))[0];
    // With own_group the child leads a new group whose id is its own pid, and the grandchild joins
    // that group.
    EXPECT_EQ(::getpgid(grandchild), (*child)->pid());
    auto running = (*child)->try_wait();
    ASSERT_TRUE(running);
    // While the child runs, try_wait succeeds and holds no status.
    EXPECT_EQ(*running, std::nullopt);

    (*child)->kill();
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    // kill sends SIGKILL to the group, as the status reported by wait and the end of the
    // grandchild both show.
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }, 2s));
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt)
{
    int pid = 0;
    {
        // exec makes the pid recorded below the sleep itself, with no shell in between.
        auto child = make_process_api()->start(shell("exec sleep 300"));
        ASSERT_TRUE(child);
        pid = (*child)->pid();
    }
    EXPECT_FALSE(process_alive(pid));
    // waitpid fails for the pid, so destroying the handle also reaped the child and left no
    // zombie.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

// Runs `body` in a forked process that then ends; gives the pids it wrote to `file`.
std::vector<int> in_a_process_that_dies(std::filesystem::path const& file, std::function<void()> const& body)
{
    // The forked owner runs body and then _exit, which skips the atexit handlers and test teardown
    // that its copy of this process would otherwise run.
    pid_t const owner = ::fork();
    if (owner == 0)
    {
        body();
        ::_exit(0);
    }
    // Wait for the pids while the owner is alive, then let it end.
    bool const ready = wait_until([&] { return read_pids(file).size() >= 1; }, 5s);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // An empty result means no pid appeared within 5 s, which fails the caller's size check.
    return ready ? read_pids(file) : std::vector<int>{};
}

TEST(Process, ChildrenTiedToTheirParentEndWithIt)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("pids");
    auto pids = in_a_process_that_dies(file,
                                       [&]
                                       {
                                           // The shell writes its pid and then execs, so the pid
                                           // on file belongs to the sleep that must die.
                                           auto spec = shell("echo $$ > " + file.string() + "; exec sleep 300");
                                           spec.die_with_parent = true;
                                           spec.own_group = true;
                                           auto child = make_process_api()->start(spec);
                                           (void)child->release();
                                           ::pause();
                                       });
    ASSERT_EQ(pids.size(), 1u);
    // The owner was killed above; the sleep ending within 1 s shows that die_with_parent took
    // effect. release keeps the handle's destructor from killing it first.
    EXPECT_TRUE(wait_until([&] { return !process_alive(pids[0]); }, 1s));
}

TEST(Process, AJobEndsTheWholeTreeWhenItsOwnerIsKilled)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("pids");
    // A grandchild in a session of its own, one with an empty environment left in the group, and a
    // great-grandchild: none of them is a direct child, so none gets the parent-death signal.
    auto pids = in_a_process_that_dies(file,
                                       [&]
                                       {
                                           auto job = make_job_process_api();
                                           // The file gets four pids: the shell, the setsid sleep,
                                           // the env -i sleep and the sleep 303 started by the
                                           // nested sh. The 0.3 s pause gives the nested sh time
                                           // to write its pid to the .c file.
                                           auto spec = shell("setsid sleep 301 & a=$!; env -i /bin/sleep 302 & b=$!; "
                                                             "sh -c 'sleep 303 & echo $!; wait' > " +
                                                             file.string() + ".c & sleep 0.3; echo $$ $a $b $(cat " +
                                                             file.string() + ".c) > " + file.string() + ".tmp; mv " +
                                                             file.string() + ".tmp " + file.string() + "; wait");
                                           spec.die_with_parent = true;
                                           spec.own_group = true;
                                           // The child and the job are both released and the owner
                                           // waits in pause, so only the owner's death can end the
                                           // tree.
                                           auto child = (*job)->start(spec);
                                           (void)child->release();
                                           (void)job->release();
                                           ::pause();
                                       });
    // All four processes must die, although only the shell is a direct child of the owner.
    ASSERT_EQ(pids.size(), 4u);
    for (int pid : pids)
    {
        EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 1s)) << pid;
    }
}

TEST(Process, DetachedStartLeavesNoChildBehind)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("info");
    // Field 6 of /proc/<pid>/stat is the session id, so the file holds the program's pid and its
    // session.
    auto spec = shell("echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " + file.string() + ".tmp; mv " + file.string() +
                      ".tmp " + file.string() + "; exec sleep 300");
    spec.env = {{"TG_DETACHED", "1"}};
    ASSERT_TRUE(start_detached(spec));
    ASSERT_TRUE(wait_until([&] { return read_pids(file).size() == 2; }, 5s));
    auto const info = read_pids(file);
    int const pid = info[0];
    EXPECT_NE(info[1], ::getsid(0)) << "in a session of its own";
    // The session's leader was an intermediate process that has already exited, so the program is
    // left running on its own.
    EXPECT_FALSE(process_alive(info[1])) << "the session's first process is gone";
    EXPECT_NE(::getppid(), pid);
    // Not our child, so nothing is left for us to reap.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // No process of any kind is left for this process to reap, not even the intermediate one.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    for (int fd = 0; fd < 3; ++fd)
    {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        // All three standard descriptors of a detached program are /dev/null.
        EXPECT_EQ(target, "/dev/null") << fd;
    }
    ::kill(pid, SIGKILL);

    spec.program = sandbox.path("missing");
    // The exec failure still reaches the caller across the detached start, carrying the system's
    // text.
    auto failed = start_detached(spec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, CurrentExecutable)
{
    auto path = current_executable();
    ASSERT_TRUE(path);
    // current_executable resolves to the same file as the canonical /proc/self/exe link.
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe"));
}

} // namespace
} // namespace tillgrove::platform
