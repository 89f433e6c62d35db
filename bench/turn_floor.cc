// What one turn of a task that asks a local service something once a second costs the asking thread
// on this machine, done as plainly as it can be done: a timerfd and epoll, a 106-byte request and a
// 220-byte answer (the sizes of the pairing watch's) on a kept loopback TCP connection to a process
// that answers at once. The window role's idle figures (idle_cost.sh) are read against it: what this
// costs, no implementation of a once-a-second ask costs less here.
// Usage: bench_turn_floor [TURNS]   (each turn is a second; each of the two kinds runs TURNS turns)

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The calling thread's time on a CPU so far, in ns, by the scheduler's own count.
long long run_ns()
{
    std::ifstream in("/proc/thread-self/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

void fail(char const* what)
{
    std::perror(what);
    std::exit(1);
}

// A process that answers each read on `listener`'s one connection with 220 bytes.
pid_t start_answerer(int listener)
{
    pid_t const pid = fork();
    if (pid != 0)
    {
        return pid;
    }
    int const peer = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<char, 512> request{};
    std::string const answer(220, 'a');
    while (recv(peer, request.data(), request.size(), 0) > 0)
    {
        send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    _exit(0);
}

// Waits on `poller` until `fd` is ready.
void wait_for(int poller, int fd)
{
    std::array<epoll_event, 4> events{};
    for (;;)
    {
        int const n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i)
        {
            if (events[static_cast<std::size_t>(i)].data.fd == fd)
            {
                return;
            }
        }
    }
}

// Runs `turns` turns a second apart; with `asker` >= 0 each turn also asks and reads the answer.
// Gives the asking thread's CPU per turn in us.
double run_turns(int turns, int asker)
{
    int const poller = epoll_create1(EPOLL_CLOEXEC);
    int const timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = timer;
    epoll_ctl(poller, EPOLL_CTL_ADD, timer, &watch);
    if (asker >= 0)
    {
        watch.data.fd = asker;
        epoll_ctl(poller, EPOLL_CTL_ADD, asker, &watch);
    }
    std::string const request(106, 'r');
    std::array<char, 512> answer{};
    long long const before = run_ns();
    for (int turn = 0; turn < turns; ++turn)
    {
        itimerspec const second{{0, 0}, {1, 0}};
        timerfd_settime(timer, 0, &second, nullptr);
        wait_for(poller, timer);
        if (asker >= 0)
        {
            send(asker, request.data(), request.size(), MSG_NOSIGNAL);
            wait_for(poller, asker);
            if (recv(asker, answer.data(), answer.size(), 0) <= 0)
            {
                fail("recv");
            }
        }
    }
    long long const after = run_ns();
    close(timer);
    close(poller);
    return static_cast<double>(after - before) / turns / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    int const turns = argc > 1 ? std::atoi(argv[1]) : 60;
    if (turns <= 0)
    {
        std::fprintf(stderr, "usage: %s [TURNS]\n", argv[0]);
        return 2;
    }
    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        fail("listen");
    }
    pid_t const answerer = start_answerer(listener);
    int const asker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(asker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        fail("connect");
    }
    int one = 1;
    setsockopt(asker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    double const timer_only = run_turns(turns, -1);
    double const asking = run_turns(turns, asker);
    std::printf("turns of 1 s, CPU of the turning thread per turn (and in %% of one core):\n");
    std::printf("  timer only        %7.1f us  (%.4f %%)\n", timer_only, timer_only / 1e4);
    std::printf("  timer and an ask  %7.1f us  (%.4f %%)\n", asking, asking / 1e4);
    close(asker);
    waitpid(answerer, nullptr, 0);
    return 0;
}
