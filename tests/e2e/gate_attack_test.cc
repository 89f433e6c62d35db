// The real gate binary attacked from outside over real loopback sockets: clients that half-close,
// floods of idle or slow connections, heads of thousands of fields, huge uploads, and removals racing
// upgrades to an engine that answers late. The engine here is a scripted one on loopback, so it can
// answer late or count every byte on cue.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "e2e/gate_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

std::string const PhoneKey = "tgk_" + std::string(43, 'K');
std::string const ControlKey(64, 'c');
std::string const EnginePassword = "AttackPassword0123456789abcdefgh";

// ---- Plain blocking sockets, as many as a test needs ----

class Fd
{
  public:
    explicit Fd(int fd = -1)
        : fd_(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

Fd connect_to(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        return Fd();
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        auto const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
        {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes or `wait` passes between two reads.
std::string read_until_closed(int fd, std::chrono::milliseconds wait = 5s, bool* closed = nullptr)
{
    std::string out;
    char buffer[16384];
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        {
            break;
        }
        auto const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            if (closed != nullptr)
            {
                *closed = true;
            }
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// True once the peer has closed (or reset) the connection within the wait; bytes it sent are skipped.
bool closed_within(int fd, std::chrono::milliseconds wait)
{
    bool closed = false;
    auto const until = std::chrono::steady_clock::now() + wait;
    while (!closed && std::chrono::steady_clock::now() < until)
    {
        (void)read_until_closed(fd, 200ms, &closed);
    }
    return closed;
}

// The status of a whole answer text, or 0.
int status_of(std::string const& answer)
{
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Sends a whole request, half-closes and gives all of the answer.
std::string exchange_raw(std::uint16_t port, std::string const& request)
{
    auto fd = connect_to(port);
    if (!fd || !send_all(fd.get(), request))
    {
        return {};
    }
    ::shutdown(fd.get(), SHUT_WR);
    return read_until_closed(fd.get());
}

int request_status(std::uint16_t port, std::string const& request)
{
    return status_of(exchange_raw(port, request));
}

int health(std::uint16_t port)
{
    return request_status(port, "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// What each of the process's descriptors is, as /proc names it ("socket:[123]", "pipe:[4]", a path).
std::vector<std::string> descriptor_targets(int pid)
{
    std::vector<std::string> targets;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
    {
        std::error_code link_ec;
        targets.push_back(std::filesystem::read_symlink(it->path(), link_ec).string());
    }
    return targets;
}

std::size_t open_descriptors(int pid)
{
    return descriptor_targets(pid).size();
}

// How many of the process's descriptors are connections accepted on `port` (TCP sockets bound to it
// locally, not listening).
std::size_t connections_on(int pid, std::uint16_t port)
{
    std::set<std::string> inodes;
    for (auto const& target : descriptor_targets(pid))
    {
        if (target.starts_with("socket:["))
        {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::size_t count = 0;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto const colon = local.rfind(':');
            if (colon == std::string::npos || state == "0A")
            {
                continue;
            }
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode))
            {
                ++count;
            }
        }
    }
    return count;
}

// Resident memory in MiB.
double resident_mib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.starts_with("VmRSS:"))
        {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// The highest resident memory of a process, sampled on a thread of its own until stop().
class PeakMemory
{
  public:
    explicit PeakMemory(int pid)
        : thread_(
              [this, pid]
              {
                  while (!stopped_)
                  {
                      peak_ = std::max(peak_.load(), resident_mib(pid));
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  }
              })
    {
    }
    ~PeakMemory() { (void)stop(); }
    PeakMemory(PeakMemory const&) = delete;
    PeakMemory& operator=(PeakMemory const&) = delete;

    // Ends the sampling; the peak in MiB.
    double stop()
    {
        if (thread_.joinable())
        {
            stopped_ = true;
            thread_.join();
        }
        return peak_;
    }

  private:
    std::atomic<double> peak_{0};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// This test process may hold as many sockets as its hard limit allows.
void raise_own_descriptor_limit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- A scripted engine on loopback ----

// Answers the gate's sign-in; counts the body of every other request and answers with the count, after
// `delay`, or once released while held. An upgrade gets its 101 after that and is then held open until
// either side closes.
class ScriptedEngine
{
  public:
    explicit ScriptedEngine(std::chrono::milliseconds delay = 0ms)
        : delay_(delay)
    {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.get(), 512);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedEngine()
    {
        stopping_ = true;
        release();
        ::shutdown(listener_.get(), SHUT_RDWR);
        accepting_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : serving_)
        {
            t.join();
        }
    }
    ScriptedEngine(ScriptedEngine const&) = delete;
    ScriptedEngine& operator=(ScriptedEngine const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Bodies received whole, in bytes, and their count.
    [[nodiscard]] std::vector<std::uint64_t> bodies()
    {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    // Upgrades answered with 101 and then still held open.
    [[nodiscard]] int upgrades_open() const { return upgrades_open_.load(); }
    [[nodiscard]] int upgrades_answered() const { return upgrades_answered_.load(); }
    // Heads of requests other than the sign-in, counted as they arrive.
    [[nodiscard]] int heads() const { return heads_.load(); }
    // Answers wait from hold() until release().
    void hold()
    {
        std::lock_guard lock(hold_mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(hold_mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

  private:
    void accept_loop()
    {
        while (!stopping_)
        {
            Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
            {
                return;
            }
            std::lock_guard lock(mutex_);
            serving_.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
        }
    }

    // Reads from the socket into `buffer` until it holds `mark`; the mark's position, or none when the
    // peer closed first.
    static std::optional<std::size_t> read_until(int fd, std::string& buffer, std::string_view mark)
    {
        char piece[65536];
        for (auto at = buffer.find(mark);; at = buffer.find(mark))
        {
            if (at != std::string::npos)
            {
                return at;
            }
            auto const n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0)
            {
                return std::nullopt;
            }
            buffer.append(piece, static_cast<std::size_t>(n));
        }
    }

    // Reads until `buffer` holds at least `size` bytes; false when the peer closed first.
    static bool read_at_least(int fd, std::string& buffer, std::size_t size)
    {
        char piece[65536];
        while (buffer.size() < size)
        {
            auto const n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0)
            {
                return false;
            }
            buffer.append(piece, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads a body of `length` bytes, the first of them already in `buffer`, without keeping it.
    static bool skip_body(int fd, std::string& buffer, std::uint64_t length)
    {
        char piece[65536];
        auto received = std::min<std::uint64_t>(buffer.size(), length);
        buffer.erase(0, received);
        while (received < length)
        {
            auto const n = ::recv(fd, piece, std::min<std::uint64_t>(sizeof piece, length - received), 0);
            if (n <= 0)
            {
                return false;
            }
            received += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // Reads chunk sizes and their data until the last chunk; the data's size, or none when the peer
    // closed first.
    static std::optional<std::uint64_t> skip_chunks(int fd, std::string& buffer)
    {
        std::uint64_t received = 0;
        for (;;)
        {
            auto const line_end = read_until(fd, buffer, "\r\n");
            if (!line_end)
            {
                return std::nullopt;
            }
            auto const size = std::stoull(buffer.substr(0, *line_end), nullptr, 16);
            buffer.erase(0, *line_end + 2);
            if (!read_at_least(fd, buffer, size + 2))
            {
                return std::nullopt;
            }
            buffer.erase(0, size + 2);
            received += size;
            if (size == 0)
            {
                return received;
            }
        }
    }

    void serve(Fd fd)
    {
        std::string buffer;
        for (;;)
        {
            auto const end = read_until(fd.get(), buffer, "\r\n\r\n");
            if (!end)
            {
                return;
            }
            auto const head = buffer.substr(0, *end + 4);
            buffer.erase(0, *end + 4);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.starts_with("post /api/auth/login "))
            {
                std::string const token = R"({"token":"scripted-token"})";
                send_all(fd.get(),
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(token.size()) + "\r\n\r\n" + token);
                return;
            }
            ++heads_;
            {
                std::unique_lock lock(hold_mutex_);
                released_.wait(lock, [this] { return !held_; });
            }
            std::this_thread::sleep_for(delay_);
            if (lower.find("\r\nupgrade:") != std::string::npos)
            {
                send_all(fd.get(),
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                ++upgrades_answered_;
                ++upgrades_open_;
                char piece[65536];
                while (::recv(fd.get(), piece, sizeof piece, 0) > 0)
                {
                }
                --upgrades_open_;
                return;
            }
            std::uint64_t received = 0;
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            {
                received = std::stoull(lower.substr(at + 17));
                if (!skip_body(fd.get(), buffer, received))
                {
                    return;
                }
            }
            else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos)
            {
                auto const chunked = skip_chunks(fd.get(), buffer);
                if (!chunked)
                {
                    return;
                }
                received = *chunked;
            }
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(received);
            }
            auto const text = std::to_string(received);
            if (!send_all(fd.get(),
                          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text))
            {
                return;
            }
        }
    }

    std::chrono::milliseconds delay_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<std::thread> serving_;
    std::vector<std::uint64_t> bodies_;
    std::atomic<int> upgrades_open_{0};
    std::atomic<int> upgrades_answered_{0};
    std::atomic<int> heads_{0};
    std::mutex hold_mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

class GateUnderAttack : public ::testing::Test
{
  protected:
    void start_gate(std::uint16_t engine_port,
                    std::optional<unsigned> descriptor_limit = std::nullopt,
                    std::string wrapper = {},
                    std::map<std::string, std::string> env = {})
    {
        raise_own_descriptor_limit();
        gate_.reset();
        port_ = free_port();
        sandbox_.write("data/state.json",
                       R"({"gate_port":)" + std::to_string(port_) + R"(,"engine_port":)" + std::to_string(engine_port) +
                           "}");
        if (!std::filesystem::exists(sandbox_.path("data/phones.json")))
        {
            sandbox_.write("data/phones.json",
                           R"([{"id":"0011223344556677","name":"Phone","key_sha256":")" + core::sha256_hex(PhoneKey) +
                               R"(","added_at":1,"last_seen":null}])");
        }
        gate_ = std::make_unique<GateProcess>(
            sandbox_.path("data"),
            std::map<std::string, std::string>{{"control-key", ControlKey}, {"engine-password", EnginePassword}},
            descriptor_limit,
            std::move(wrapper),
            std::move(env));
        ASSERT_TRUE(gate_->wait_listening(port_, 30s)) << gate_->stderr_text();
        ASSERT_TRUE(wait_until([&] { return gate_->gate_pid() > 0; }, 5s));
        pid_ = gate_->gate_pid();
    }

    // The gate is still running and answers health within a few seconds.
    ::testing::AssertionResult serving()
    {
        if (gate_->wait_exit(0ms))
        {
            return ::testing::AssertionFailure() << "the gate ended: " << gate_->stderr_text();
        }
        if (!wait_until([&] { return health(port_) == 200; }, 5s))
        {
            return ::testing::AssertionFailure() << "no health answer";
        }
        return ::testing::AssertionSuccess();
    }

    // Waits for the gate's descriptors to come back to at most `idle` (plus a few for pooled
    // connections to the engine that may come and go).
    ::testing::AssertionResult descriptors_back_to(std::size_t idle)
    {
        // Every connection accepted on the gate's port must be gone. The rest gets some slack: the
        // heartbeat's HTTP client, its version probes and the keep-awake bus connection open and close
        // on their own schedule, more of them at once on a loaded machine.
        std::size_t now = 0;
        std::size_t connections = 0;
        if (wait_until(
                [&]
                {
                    connections = connections_on(pid_, port_);
                    now = open_descriptors(pid_);
                    return connections == 0 && now <= idle + 24;
                },
                20s))
        {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << connections << " connections on the gate's port and " << now
                                                     << " descriptors open, " << idle << " when idle:";
        for (auto const& target : descriptor_targets(pid_))
        {
            failure << " " << target;
        }
        return failure;
    }

    Sandbox sandbox_;
    std::unique_ptr<GateProcess> gate_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

TEST_F(GateUnderAttack, HalfClosedShortBodiesAndIdleFloodsLeaveTheGateServing)
{
    // Nothing listens where the engine should be: the engine route's body read fails first anyway.
    start_gate(free_port(), 1024);
    ASSERT_TRUE(serving());
    auto const idle = open_descriptors(pid_);

    struct Row
    {
        char const* name;
        std::string head;
    };
    std::array<Row, 3> const rows{{
        {"pair", "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\n"},
        {"control",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey + "\r\n"},
        {"engine", "POST /api/projects HTTP/1.1\r\nHost: x\r\nx-tillgrove-key: " + PhoneKey + "\r\n"},
    }};
    // A thousand requests whose body is shorter than announced, each client half-closing and reading
    // the answer: more than the gate's descriptors if it kept them.
    for (auto const& row : rows)
    {
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t)
        {
            clients.emplace_back(
                [&]
                {
                    for (int i = 0; i < 42; ++i)
                    {
                        auto fd = connect_to(port_);
                        if (!fd)
                        {
                            continue;
                        }
                        send_all(fd.get(), row.head + "Content-Length: 20\r\n\r\n{\"a\":");
                        ::shutdown(fd.get(), SHUT_WR);
                        bool closed = false;
                        if (status_of(read_until_closed(fd.get(), 3s, &closed)) != 0 && closed)
                        {
                            ++answered;
                        }
                    }
                });
        }
        for (auto& c : clients)
        {
            c.join();
        }
        EXPECT_EQ(answered.load(), 8 * 42) << row.name;
        EXPECT_TRUE(serving()) << row.name;
        EXPECT_TRUE(descriptors_back_to(idle)) << row.name;
    }

    // A flood of idle connections, more than the descriptors allow: the ones past the cap are closed at
    // once, and the gate lives on.
    std::vector<Fd> flood;
    for (int i = 0; i < 1500; ++i)
    {
        if (auto fd = connect_to(port_))
        {
            flood.push_back(std::move(fd));
        }
    }
    EXPECT_FALSE(gate_->wait_exit(1s)) << gate_->stderr_text();
    EXPECT_LE(open_descriptors(pid_), 1024u);
    flood.clear();
    EXPECT_TRUE(serving());
    EXPECT_TRUE(descriptors_back_to(idle));
}

TEST_F(GateUnderAttack, HeadsOfThousandsOfTinyFieldsAreRefusedAndMemoryStaysBounded)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    std::string head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 4000; ++i)
    {
        head += "a:" + std::to_string(i % 10) + "\r\n";
    }
    // 2,000 connections, each holding a head of 4,000 fields that never ends.
    std::vector<Fd> held;
    for (int i = 0; i < 2000; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        send_all(fd.get(), head);
        held.push_back(std::move(fd));
    }
    double peak = 0;
    for (int i = 0; i < 10; ++i)
    {
        peak = std::max(peak, resident_mib(pid_));
        std::this_thread::sleep_for(100ms);
    }
    // The bound: 100 MiB above the idle gate; kept, these heads took well over a gigabyte.
    EXPECT_LT(peak - idle_mib, 100) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
    std::size_t refused = 0;
    for (auto& fd : held)
    {
        refused += closed_within(fd.get(), 50ms) ? 1 : 0;
    }
    EXPECT_EQ(refused, held.size()) << "every head past the field limit ends its connection";
    held.clear();
    EXPECT_TRUE(serving());
    EXPECT_LT(resident_mib(pid_) - idle_mib, 50) << "idle " << idle_mib << " MiB";
}

TEST_F(GateUnderAttack, SlowHeadsAndIdleConnectionsAreCutAtTheirDeadlines)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle = open_descriptors(pid_);

    // Kept-alive connections with one request answered, then silent.
    std::vector<Fd> kept;
    for (int i = 0; i < 20; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        send_all(fd.get(), "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_FALSE(closed_within(fd.get(), 300ms));
        kept.push_back(std::move(fd));
    }
    EXPECT_EQ(connections_on(pid_, port_), kept.size()) << "the gate holds each answered connection";
    // Slowloris: a byte of a head every two seconds, on 300 connections.
    std::vector<Fd> slow;
    for (int i = 0; i < 300; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        slow.push_back(std::move(fd));
    }
    // Pairing bodies that stall after their first bytes, nobody's key proven.
    std::vector<Fd> stalled;
    for (int i = 0; i < 20; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        send_all(fd.get(), "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{\"code\":");
        stalled.push_back(std::move(fd));
    }
    std::string const head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    auto const started = std::chrono::steady_clock::now();
    std::size_t cut = 0;
    for (std::size_t byte = 0; cut < slow.size() && std::chrono::steady_clock::now() - started < 40s; ++byte)
    {
        cut = 0;
        for (auto& fd : slow)
        {
            char const c = byte < head.size() ? head[byte] : 'x';
            bool const sent = ::send(fd.get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            char probe = 0;
            bool const ended = !sent || ::recv(fd.get(), &probe, 1, MSG_DONTWAIT) == 0;
            cut += ended ? 1 : 0;
        }
        // Still served while the head deadline runs.
        if (std::chrono::steady_clock::now() - started < 15s)
        {
            ASSERT_EQ(cut, 0u) << "cut before the head deadline";
        }
        std::this_thread::sleep_for(2s);
    }
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(cut, slow.size()) << "slow heads are cut at the head deadline";
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(wait_until(
        [&]
        { return std::all_of(stalled.begin(), stalled.end(), [](Fd& fd) { return closed_within(fd.get(), 10ms); }); },
        15s))
        << "stalled pairing bodies are cut at their deadline";
    // By now the kept-alive connections have idled past their limit too.
    EXPECT_TRUE(wait_until(
        [&] { return std::all_of(kept.begin(), kept.end(), [](Fd& fd) { return closed_within(fd.get(), 10ms); }); },
        15s));
    slow.clear();
    kept.clear();
    stalled.clear();
    EXPECT_TRUE(serving());
    EXPECT_TRUE(descriptors_back_to(idle));
}

// A request for the engine with the phone's key, raw.
std::string engine_request(std::string const& method, std::string const& target, std::string const& extra = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nx-tillgrove-key: " + PhoneKey + "\r\n" + extra + "\r\n";
}

// A phone's WebSocket upgrade of the engine's terminal.
std::string shell_upgrade()
{
    return engine_request("GET",
                          "/shell",
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
}

TEST_F(GateUnderAttack, RemovalOrPauseWhileTheEngineAnswersLeavesNothingDelivered)
{
    struct Row
    {
        char const* name;
        std::string control;
        int late_status;
    };
    std::array<Row, 2> const rows{{
        {"phone removed",
         "DELETE /__tillgrove/control/phones/0011223344556677 HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " +
             ControlKey + "\r\nContent-Length: 0\r\n\r\n",
         401},
        {"gate paused",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey +
             "\r\nContent-Length: 15\r\n\r\n{\"paused\":true}",
         503},
    }};
    for (auto const& row : rows)
    {
        ScriptedEngine engine;
        engine.hold();
        std::filesystem::remove(sandbox_.path("data/phones.json"));
        std::filesystem::remove(sandbox_.path("data/gate.json"));
        start_gate(engine.port());

        // Sixteen upgrades and a plain request, all waiting for the engine when the phone is withdrawn.
        std::vector<Fd> upgrades;
        for (int i = 0; i < 16; ++i)
        {
            auto fd = connect_to(port_);
            ASSERT_TRUE(fd);
            send_all(fd.get(), shell_upgrade());
            upgrades.push_back(std::move(fd));
        }
        auto plain = connect_to(port_);
        ASSERT_TRUE(plain);
        send_all(plain.get(), engine_request("GET", "/api/projects"));
        ASSERT_TRUE(wait_until([&] { return engine.heads() == 17; }, 30s)) << row.name << ": " << engine.heads();
        EXPECT_EQ(request_status(port_, row.control), 204) << row.name;
        engine.release();

        EXPECT_TRUE(wait_until([&] { return engine.upgrades_answered() == 16; }, 10s)) << row.name;
        for (auto& fd : upgrades)
        {
            bool closed = false;
            auto const got = read_until_closed(fd.get(), 5s, &closed);
            EXPECT_TRUE(closed) << row.name;
            EXPECT_EQ(got.find("101"), std::string::npos) << row.name << ": " << got;
        }
        EXPECT_TRUE(wait_until([&] { return engine.upgrades_open() == 0; }, 5s))
            << row.name << ": " << engine.upgrades_open() << " bridges still open";
        auto const late = read_until_closed(plain.get(), 5s);
        EXPECT_EQ(status_of(late), row.late_status) << row.name << ": " << late;
        gate_->stop();
    }
}

TEST_F(GateUnderAttack, AnUpgradedConnectionIdleLongerThanEveryLimitStaysOpen)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    auto fd = connect_to(port_);
    ASSERT_TRUE(fd);
    send_all(fd.get(), shell_upgrade());
    ASSERT_TRUE(wait_until([&] { return engine.upgrades_open() == 1; }, 10s));
    // Longer than a head (20 s) or a kept-alive connection between requests (30 s) may take.
    EXPECT_FALSE(closed_within(fd.get(), 36s));
    EXPECT_EQ(engine.upgrades_open(), 1);
    fd = Fd();
    EXPECT_TRUE(wait_until([&] { return engine.upgrades_open() == 0; }, 5s)) << "the phone's close reaches the engine";
}

TEST_F(GateUnderAttack, AGigabyteUploadStreamsThroughWithBoundedMemory)
{
    ScriptedEngine engine;
    start_gate(engine.port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    struct Row
    {
        char const* name;
        std::uint64_t size;
        bool chunked;
    };
    std::array<Row, 2> const rows{{
        {"with a length", std::uint64_t{1} << 30, false},
        {"in chunks", std::uint64_t{64} << 20, true},
    }};
    for (auto const& row : rows)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        std::string const framing =
            row.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(row.size) + "\r\n";
        ASSERT_TRUE(send_all(fd.get(), engine_request("POST", "/api/upload", framing)));
        PeakMemory memory(pid_);
        std::string const block(1 << 20, 'u');
        bool sent = true;
        for (std::uint64_t done = 0; sent && done < row.size; done += block.size())
        {
            if (row.chunked)
            {
                sent = send_all(fd.get(), "100000\r\n") && send_all(fd.get(), block) && send_all(fd.get(), "\r\n");
            }
            else
            {
                sent = send_all(fd.get(), block);
            }
        }
        if (row.chunked)
        {
            sent = sent && send_all(fd.get(), "0\r\n\r\n");
        }
        auto const answer = read_until_closed(fd.get(), 2s);
        auto const peak = memory.stop();
        EXPECT_TRUE(sent) << row.name;
        EXPECT_EQ(status_of(answer), 200) << row.name << ": " << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(row.size))) << row.name << ": " << answer;
        // The bound: 64 MiB above the idle gate for an upload of up to a gigabyte.
        EXPECT_LT(peak - idle_mib, 64) << row.name << ": idle " << idle_mib << " MiB, peak " << peak << " MiB";
    }
    auto const bodies = engine.bodies();
    EXPECT_EQ(bodies, (std::vector<std::uint64_t>{std::uint64_t{1} << 30, std::uint64_t{64} << 20}));
}

TEST_F(GateUnderAttack, PhonesAreAnsweredWhileALastSeenSaveWaitsForASlowDisk)
{
    std::string const second_key = "tgk_" + std::string(43, 'S');
    sandbox_.write("data/phones.json",
                   R"([{"id":"0011223344556677","name":"A","key_sha256":")" + core::sha256_hex(PhoneKey) +
                       R"(","added_at":1,"last_seen":null},{"id":"8899aabbccddeeff","name":"B","key_sha256":")" +
                       core::sha256_hex(second_key) + R"(","added_at":1,"last_seen":null}])");
    // Every flush to disk takes three seconds.
    start_gate(
        free_port(), std::nullopt, "strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=3000000");

    // Each phone's first request makes its last_seen due for writing; nothing listens where the engine
    // should be, so each is answered 502 once its key has been checked.
    for (auto const& key : {PhoneKey, second_key, PhoneKey})
    {
        auto const started = std::chrono::steady_clock::now();
        auto const answer = exchange_raw(
            port_, "GET /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-key: " + key + "\r\n\r\n");
        EXPECT_EQ(status_of(answer), 502) << answer;
        // Far less than one flush: the key check waits for no save.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << key.substr(0, 5);
    }
    // The saves do happen, both phones' in the end.
    EXPECT_TRUE(wait_until(
        [&]
        {
            auto const text = sandbox_.read("data/phones.json");
            return std::count(text.begin(), text.end(), '\n') > 0 &&
                   text.find("\"last_seen\": null") == std::string::npos;
        },
        30s))
        << sandbox_.read("data/phones.json");
}

// How long a whole exchange took, and its status.
struct Timed
{
    int status;
    std::chrono::milliseconds took;
};

Timed timed_status(std::uint16_t port, std::string const& request)
{
    auto const started = std::chrono::steady_clock::now();
    auto const status = request_status(port, request);
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

TEST_F(GateUnderAttack, StalledPairingBodiesNeverKeepHealthOrAPhoneOut)
{
    ScriptedEngine engine;
    start_gate(engine.port(), 1024);
    ASSERT_TRUE(serving());
    std::string const phone = engine_request("GET", "/api/projects", "Connection: close\r\n");
    // The gate signs in to the engine once, before the stalling starts.
    ASSERT_EQ(request_status(port_, phone), 200);

    // A thousand strangers announce a pairing body, send its first bytes and nothing more: more than the
    // gate may hold under its descriptor limit.
    std::vector<Fd> stalled;
    for (int i = 0; i < 1000; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        send_all(fd.get(), "POST /__tillgrove/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{\"code\":");
        stalled.push_back(std::move(fd));
    }
    struct Row
    {
        char const* name;
        std::string request;
    };
    std::array<Row, 3> const rows{{
        {"health", "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"a paired phone", phone},
        {"the window",
         "GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-control: " +
             ControlKey + "\r\n\r\n"},
    }};
    for (int round = 0; round < 3; ++round)
    {
        for (auto const& row : rows)
        {
            auto const answer = timed_status(port_, row.request);
            EXPECT_EQ(answer.status, 200) << row.name << ", round " << round;
            EXPECT_LT(answer.took, 1s) << row.name << ", round " << round;
        }
    }
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();
    EXPECT_LE(open_descriptors(pid_), 1024u);
}

TEST_F(GateUnderAttack, HeldHeadsStayWithinTheirBudgetAndTheirMemoryIsGivenBack)
{
    start_gate(free_port());
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    // 4,000 connections, each holding an unfinished head of 60 KiB: well over 300 MB if all were kept.
    std::string const head = "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Held: " + std::string(60 * 1024, 'h');
    std::vector<Fd> held;
    PeakMemory memory(pid_);
    for (int i = 0; i < 4000; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
        // A connection the gate closed meanwhile refuses the rest; that is the gate's right.
        (void)send_all(fd.get(), head);
        held.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(1s);
    auto const peak = memory.stop();
    // The bound: the held bytes' budget (32 MiB) and the connections' own memory, at most 128 MiB above
    // the idle gate.
    EXPECT_LT(peak - idle_mib, 128) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
    EXPECT_TRUE(serving()) << "health is answered beside the held heads";
    held.clear();
    double now = 0;
    EXPECT_TRUE(wait_until(
        [&]
        {
            now = resident_mib(pid_);
            return now - idle_mib < 64;
        },
        20s))
        << "idle " << idle_mib << " MiB, peak " << peak << " MiB, after " << now << " MiB";
}

TEST_F(GateUnderAttack, ExhaustedDescriptorsRefuseConnectionsAndNeverEndTheGate)
{
    // Reports every 200 ms, each reading the credential store; nothing answers them.
    start_gate(free_port(),
               std::nullopt,
               {},
               {{"TILLGROVE_HEARTBEAT_INTERVAL_MS", "200"}, {"TILLGROVE_API", "http://127.0.0.1:9/api"}});
    ASSERT_TRUE(serving());
    std::vector<Fd> held;
    for (int i = 0; i < 200; ++i)
    {
        auto fd = connect_to(port_);
        ASSERT_TRUE(fd);
        held.push_back(std::move(fd));
    }
    ASSERT_TRUE(wait_until([&] { return connections_on(pid_, port_) == held.size(); }, 10s));
    // The limit drops below what the gate holds: no descriptor can be opened at all.
    auto const lowered = open_descriptors(pid_) - 50;
    auto const limit = std::to_string(lowered);
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(pid_) + " --nofile=" + limit + ":" + limit).c_str()), 0);

    // Many reports pass meanwhile; a connection is refused, never served.
    EXPECT_FALSE(gate_->wait_exit(4s)) << gate_->stderr_text();
    EXPECT_NE(health(port_), 200);
    EXPECT_FALSE(gate_->wait_exit(0ms)) << gate_->stderr_text();

    // Once connections end, the gate serves again under the lowered limit.
    held.clear();
    EXPECT_TRUE(serving());
    EXPECT_FALSE(gate_->wait_exit(1s)) << gate_->stderr_text();
}

// A WebSocket frame as a phone sends it, masked with a key of zeros (so the payload goes as it is):
// its head, for `size` bytes of payload.
std::string frame_head(bool fin, std::uint8_t opcode, std::uint64_t size)
{
    std::string head;
    head += static_cast<char>((fin ? 0x80 : 0) | opcode);
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        head += static_cast<char>((size >> shift) & 0xff);
    }
    head += std::string(4, '\0');
    return head;
}

TEST_F(GateUnderAttack, AHugePhoneMessageToTheScreenStreamsThroughWithBoundedMemory)
{
    // A VNC server of the test's own that counts what it receives.
    Fd vnc_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(vnc_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(vnc_listener.get(), 4), 0);
    ::getsockname(vnc_listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    std::atomic<std::uint64_t> received{0};
    std::thread vnc(
        [&]
        {
            Fd fd(::accept4(vnc_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char piece[65536];
            for (ssize_t n; fd && (n = ::recv(fd.get(), piece, sizeof piece, 0)) > 0;)
            {
                received += static_cast<std::uint64_t>(n);
            }
        });
    struct Join
    {
        std::thread& t;
        Fd& listener;
        ~Join()
        {
            ::shutdown(listener.get(), SHUT_RDWR);
            t.join();
        }
    } join{vnc, vnc_listener};

    start_gate(free_port(), std::nullopt, {}, {{"TILLGROVE_VNC_PORT", std::to_string(ntohs(address.sin_port))}});
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    auto phone = connect_to(port_);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(send_all(phone.get(),
                         engine_request("GET",
                                        "/__screen/websockify",
                                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Protocol: binary\r\n")));
    // The switched connection's answer: the four designed headers and no others.
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\n") && ::recv(phone.get(), &byte, 1, 0) == 1)
    {
        answer += byte;
    }
    EXPECT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
              "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nsec-websocket-protocol: binary\r\n\r\n");

    // One message of 60 MiB in four fragments of 15 MiB.
    PeakMemory memory(pid_);
    constexpr std::uint64_t Fragment = 15 << 20;
    std::string const block(1 << 20, 'v');
    bool sent = true;
    for (int f = 0; sent && f < 4; ++f)
    {
        sent = send_all(phone.get(), frame_head(f == 3, f == 0 ? 2 : 0, Fragment));
        for (std::uint64_t done = 0; sent && done < Fragment; done += block.size())
        {
            sent = send_all(phone.get(), block);
        }
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(wait_until([&] { return received.load() == 4 * Fragment; }, 30s)) << received.load();
    auto const peak = memory.stop();
    EXPECT_LT(peak - idle_mib, 32) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
}

} // namespace
} // namespace tillgrove::test
