/*
 * Gives end-to-end tests client-side tools to drive a gate process over loopback TCP and to watch
 * its resources. Socket helpers open blocking, non-blocking or small-buffer connections, send
 * requests and read answers. Readers of /proc count the gate's descriptors, its TCP connections
 * and their queues, and its resident memory. ScriptedEngine listens on a kernel-chosen loopback
 * port and serves each accepted connection on its own thread with canned answers; hold and release
 * pause those answers. GateUnderAttack starts the gate in a sandbox pointed at an engine port, and
 * its checks confirm the gate still answers and has let go of its connections.
 */
#include "e2e/gate_attack.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/crypto.h"
#include "support/processes.h"
#include "support/sandbox.h"
namespace tillgrove::test::attack
{

namespace
{

// This test process may hold as many sockets as its hard limit allows.
void raise_own_descriptor_limit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Without privilege only the soft limit can rise, and only as far as the hard limit; every
    // client connection a test opens costs one descriptor here.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Reads from the socket into `buffer` until it holds `mark`; the mark's position, or none when the
// peer closed first.
std::optional<std::size_t> read_until(int fd, std::string& buffer, std::string_view mark)
{
    char piece[65536];
    // The buffer is searched before any recv, so a mark that an earlier call already received is
    // found without blocking; each pass searches the whole buffer again from its start.
    for (auto at = buffer.find(mark);; at = buffer.find(mark))
    {
        if (at != std::string::npos)
        {
            return at;
        }
        // Both a closed peer (0) and a receive error (-1) end the search with no position.
        auto const n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
        {
            return std::nullopt;
        }
        buffer.append(piece, static_cast<std::size_t>(n));
    }
}

// Reads until `buffer` holds at least `size` bytes; false when the peer closed first.
bool read_at_least(int fd, std::string& buffer, std::size_t size)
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
bool skip_body(int fd, std::string& buffer, std::uint64_t length)
{
    char piece[65536];
    // Buffered bytes count toward the body, and any beyond `length` stay for the next request:
    // with 30 bytes buffered and a length of 20, 20 are erased, 10 remain and nothing is received.
    auto received = std::min<std::uint64_t>(buffer.size(), length);
    buffer.erase(0, received);
    while (received < length)
    {
        // At most the remaining length is asked for, because received bytes are not kept and must
        // not include the start of a following request.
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
std::optional<std::uint64_t> skip_chunks(int fd, std::string& buffer)
{
    std::uint64_t received = 0;
    for (;;)
    {
        auto const line_end = read_until(fd, buffer, "\r\n");
        if (!line_end)
        {
            return std::nullopt;
        }
        // Base 16 stops at the first non-hex character, so "1a\r\n" gives 26 and any extension
        // after the size is ignored.
        auto const size = std::stoull(buffer.substr(0, *line_end), nullptr, 16);
        buffer.erase(0, *line_end + 2);
        // The two extra bytes are the CRLF after the chunk data; for the zero-size last chunk they
        // are the empty line that ends the message.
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

} // namespace

Fd::~Fd()
{
    // A negative value, as a failed socket() leaves, is never closed.
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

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
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. Partial sends are resumed; a return of 0 or less gives
        // false.
        auto const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
        {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// `wait` applies to each poll rather than to the whole read, so this returns once no byte arrives
// for that long or the peer closes; `closed` is only ever set to true, never cleared.
std::string read_until_closed(int fd, std::chrono::milliseconds wait, bool* closed)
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

Fd connect_stingy(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel raises a receive buffer of 1 to its own minimum, so the window this socket
    // announces stays tiny; together with 536-byte segments, a peer writing to it fills its own
    // send queue quickly.
    int const small = 1;
    int const send_buffer = 4096;
    int const segment = 536;
    // Before connecting: the window and the segment size are announced in the handshake.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0)
    {
        return Fd();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        return Fd();
    }
    return fd;
}

bool closed_within(int fd, std::chrono::milliseconds wait)
{
    bool closed = false;
    auto const until = std::chrono::steady_clock::now() + wait;
    // Reads in 200 ms slices and discards the data, so the result can come up to one slice after
    // `wait`; a 1 s wait allows about five slices.
    while (!closed && std::chrono::steady_clock::now() < until)
    {
        (void)read_until_closed(fd, 200ms, &closed);
    }
    return closed;
}

int status_of(std::string const& answer)
{
    // "HTTP/1.1 404 Not Found" yields substr(9, 3) = "404", so 404; an empty or otherwise shaped
    // answer yields 0.
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string exchange_raw(std::uint16_t port, std::string const& request)
{
    auto fd = connect_to(port);
    if (!fd || !send_all(fd.get(), request))
    {
        return {};
    }
    // Without Connection: close, the write side is shut so the server sees the request stream end
    // and closes after answering. The match is case-sensitive and needs the header to follow
    // another header line.
    if (request.find("\r\nConnection: close\r\n") == std::string::npos)
    {
        ::shutdown(fd.get(), SHUT_WR);
    }
    return read_until_closed(fd.get());
}

int request_status(std::uint16_t port, std::string const& request)
{
    return status_of(exchange_raw(port, request));
}

// Keeps the connection open: reads one answer's head and skips exactly its Content-Length body, so
// the next request on `fd` meets the next answer. A head with no Content-Length counts as an empty
// body, and 0 is returned on any send, read or close failure.
int kept_request_status(int fd, std::string const& request)
{
    if (!send_all(fd, request))
    {
        return 0;
    }
    std::string buffer;
    auto const head_end = read_until(fd, buffer, "\r\n\r\n");
    if (!head_end)
    {
        return 0;
    }
    auto head = buffer.substr(0, *head_end);
    // Header names are matched in lower case; 17 is the length of "\r\ncontent-length:", and
    // stoull skips the spaces before the number.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    auto const length_at = head.find("\r\ncontent-length:");
    auto const length = length_at == std::string::npos ? 0 : std::stoull(head.substr(length_at + 17));
    auto const status = status_of(buffer);
    buffer.erase(0, *head_end + 4);
    return skip_body(fd, buffer, length) ? status : 0;
}

Fd connect_begun(std::uint16_t port)
{
    // Non-blocking, so connect returns EINPROGRESS at once, which counts as success here; the
    // caller must wait for POLLOUT and read SO_ERROR to learn the outcome.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    {
        return Fd();
    }
    return fd;
}

int health(std::uint16_t port)
{
    // Asks for Connection: close, so exchange_raw leaves the write side open and reads until the
    // gate closes.
    return request_status(port, "GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// Retries within one overall deadline. With `anew` false, the first refused, failed or closed
// attempt returns 0; with it true, such attempts are retried after 20 ms while time remains.
// Returns the status once an answer head arrives, else 0 when the time runs out.
int status_within(std::uint16_t port, std::string const& request, std::chrono::milliseconds limit, bool anew)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    auto const left = [&]
    {
        // Clamped at zero so that a passed deadline gives poll a timeout of 0 instead of a
        // negative value, which would block indefinitely.
        return static_cast<int>(std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    while (left() > 0)
    {
        // Not blocking: a connection the listener's queue can't take yet must not outlast the limit.
        Fd fd = connect_begun(port);
        if (!fd)
        {
            return 0;
        }
        pollfd writable{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&writable, 1, left()) <= 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0)
        {
            if (!anew)
            {
                return 0;
            }
            // Not taken yet, or refused: tried anew while the time lasts.
            std::this_thread::sleep_for(20ms);
            continue;
        }
        std::string_view rest = request;
        std::string answer;
        bool closed = false;
        while (!closed && answer.find("\r\n\r\n") == std::string::npos && left() > 0)
        {
            // POLLOUT is requested only while request bytes remain, so a fully sent request
            // doesn't wake poll on every pass.
            pollfd p{fd.get(), static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, left()) <= 0)
            {
                break;
            }
            if ((p.revents & POLLOUT) != 0)
            {
                auto const n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                // A send returning 0 doesn't count as closed; only an error does.
                closed = n < 0;
                rest.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                char piece[4096];
                auto const n = ::recv(fd.get(), piece, sizeof piece, 0);
                // recv returning 0 (orderly close) or an error both end the exchange.
                closed = n <= 0;
                answer.append(piece, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
        }
        if (answer.find("\r\n\r\n") != std::string::npos)
        {
            return status_of(answer);
        }
        if (closed && !anew)
        {
            return 0;
        }
        if (closed)
        {
            // Refused, or closed to make room: a new connection may find it.
            std::this_thread::sleep_for(20ms);
        }
    }
    return 0;
}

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

namespace
{

// The send and receive queues of a connection, in bytes, as /proc/net/tcp shows them, and its ports.
struct Queues
{
    // The tx_queue and rx_queue columns of /proc/net/tcp; a socket where both are non-zero has
    // unacknowledged output and unread input at once.
    std::uint64_t unacknowledged = 0;
    std::uint64_t unread = 0;
    // Ports are parsed from the hex after the last colon of each address, so "0100007F:1F90" gives
    // 8080.
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
};

// The queues of every TCP socket of the process that is not listening.
std::vector<Queues> connections_of(int pid)
{
    std::set<std::string> inodes;
    for (auto const& target : descriptor_targets(pid))
    {
        if (target.starts_with("socket:["))
        {
            // A target like "socket:[4242]" gives "4242": the 8-character prefix and the closing
            // bracket are cut off, leaving the inode number that the tables list.
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<Queues> found;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        // Skips the header line of each table; the IPv6 table is read too, since sockets of either
        // family may belong to the process.
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto const colon = local.rfind(':');
            auto const remote_colon = remote.rfind(':');
            auto const between = queues.find(':');
            if (colon == std::string::npos || remote_colon == std::string::npos || between == std::string::npos ||
                state == "0A" || !inodes.contains(inode))
            {
                continue;
            }
            found.push_back({std::stoull(queues.substr(0, between), nullptr, 16),
                             std::stoull(queues.substr(between + 1), nullptr, 16),
                             static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                             static_cast<std::uint16_t>(std::stoul(remote.substr(remote_colon + 1), nullptr, 16))});
        }
    }
    return found;
}

// The queues of every connection the process accepted on `port` (TCP sockets bound to it locally, not
// listening).
std::vector<Queues> accepted_on(int pid, std::uint16_t port)
{
    auto found = connections_of(pid);
    // Keeps only sockets whose local port is the given port, that is, the gate's side of
    // connections clients made to it.
    std::erase_if(found, [port](Queues const& q) { return q.local_port != port; });
    return found;
}

} // namespace

std::size_t connections_on(int pid, std::uint16_t port)
{
    return accepted_on(pid, port).size();
}

// Counts the process's own outgoing connections, matched by the remote port they lead to.
std::size_t connections_toward(int pid, std::uint16_t port)
{
    auto const found = connections_of(pid);
    return static_cast<std::size_t>(
        std::count_if(found.begin(), found.end(), [port](Queues const& q) { return q.remote_port == port; }));
}

// Matches the client socket's local (ephemeral) port against the remote port of each connection
// the process accepted on `port`; false when the client's address can't be read.
bool holds_connection_from(int pid, std::uint16_t port, int client)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        return false;
    }
    auto const found = accepted_on(pid, port);
    return std::any_of(
        found.begin(), found.end(), [&](Queues const& q) { return q.remote_port == ntohs(address.sin_port); });
}

std::size_t stalled_writes_on(int pid, std::uint16_t port)
{
    auto const queues = accepted_on(pid, port);
    // Counts accepted connections whose send queue is still unacknowledged while the process also
    // leaves received data unread.
    return static_cast<std::size_t>(std::count_if(
        queues.begin(), queues.end(), [](Queues const& q) { return q.unacknowledged > 0 && q.unread > 0; }));
}

double resident_mib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.starts_with("VmRSS:"))
        {
            // VmRSS is given in kB, so "VmRSS:   20480 kB" gives 20.0 MiB; stod skips the spaces
            // and stops at " kB". A process that is gone yields 0.
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

std::string engine_request(std::string const& method, std::string const& target, std::string const& extra)
{
    // `extra` must be complete header lines, each ending in CRLF; the final CRLF closes the head,
    // and any body is appended by the caller.
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nx-tillgrove-key: " + PhoneKey + "\r\n" + extra + "\r\n";
}

PeakMemory::PeakMemory(int pid)
    : thread_(
          [this, pid]
          {
              // Samples every 20 ms, so a peak shorter than that can be missed; only this thread
              // writes peak_, so the load-then-store can't lose an update.
              while (!stopped_)
              {
                  peak_ = std::max(peak_.load(), resident_mib(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
{
}

double PeakMemory::stop()
{
    // The joinable check lets a second stop return the same peak without joining again.
    if (thread_.joinable())
    {
        stopped_ = true;
        thread_.join();
    }
    return peak_;
}

ScriptedEngine::ScriptedEngine(std::chrono::milliseconds delay)
    : delay_(delay)
{
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A failure leaves the port 0, so the test fails at its first request; the cause is told here.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_EQ(::listen(listener_.get(), 512), 0) << std::strerror(errno);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0) << std::strerror(errno);
    port_ = ntohs(address.sin_port);
    // The accept thread starts only after port_ is set and the listener is listening.
    accepting_ = std::thread([this] { accept_loop(); });
}

ScriptedEngine::~ScriptedEngine()
{
    // Order matters: release wakes serve threads blocked on hold, and shutting the listener makes
    // the blocked accept4 fail so that accept_loop returns and can be joined.
    stopping_ = true;
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepting_.join();
    // Joined without the lock: a connection still served takes it to count its body.
    std::vector<std::thread> serving;
    {
        std::lock_guard lock(mutex_);
        serving.swap(serving_);
    }
    for (auto& t : serving)
    {
        t.join();
    }
}

void ScriptedEngine::hold()
{
    // Serve threads that receive a non-login head after this wait before answering until release.
    std::lock_guard lock(hold_mutex_);
    held_ = true;
}

void ScriptedEngine::release()
{
    {
        std::lock_guard lock(hold_mutex_);
        held_ = false;
    }
    released_.notify_all();
}

void ScriptedEngine::accept_loop()
{
    while (!stopping_)
    {
        // A failed accept4, as the destructor's shutdown causes, ends the loop.
        Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
        {
            return;
        }
        std::lock_guard lock(mutex_);
        // Each connection gets its own thread, which owns the moved descriptor; the handles are
        // kept under mutex_ so the destructor can join them.
        serving_.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
    }
}

void ScriptedEngine::serve(Fd fd)
{
    std::string buffer;
    // `answered` is false only for the first request on a connection, which is how later requests
    // are told apart.
    for (bool answered = false;; answered = true)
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
        // A login gets a fixed token and the connection is closed, and it is not counted in heads_
        // or held back by hold.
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
        // What the engine sends on a stream or an upgraded connection of that name: as much as is taken.
        std::string const flood(1024, 'f');
        if (lower.find("\r\nupgrade:") != std::string::npos)
        {
            send_all(fd.get(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            ++upgrades_answered_;
            ++upgrades_open_;
            if (lower.starts_with("get /flood"))
            {
                // Sends until a write fails, which lasts as long as the client keeps reading.
                while (send_all(fd.get(), flood))
                {
                }
            }
            char piece[65536];
            // Drains the client's data until it closes, keeping upgrades_open_ raised for that
            // time.
            while (::recv(fd.get(), piece, sizeof piece, 0) > 0)
            {
            }
            --upgrades_open_;
            return;
        }
        if (lower.starts_with("get /events"))
        {
            ++streams_open_;
            bool sending = send_all(fd.get(),
                                    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n");
            std::string const event = "data: " + flood + "\n\n";
            char size_line[16];
            // The event is 6 + 1024 + 2 = 1032 bytes, so the size line reads "408\r\n".
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", event.size());
            std::string const chunk = size_line + event + "\r\n";
            while (sending)
            {
                sending = send_all(fd.get(), chunk);
            }
            --streams_open_;
            return;
        }
        std::uint64_t received = 0;
        // Content-Length wins over chunked encoding when both appear; a head with neither records
        // a body of 0 bytes.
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
        // With once_per_connection_, a second request on a connection has its body recorded but
        // gets no answer, and the connection closes.
        if (answered && once_per_connection_)
        {
            return;
        }
        auto const text = std::to_string(received);
        // The answer's body is the decimal byte count: 12345 bytes received give "12345" with
        // Content-Length 5.
        if (!send_all(fd.get(),
                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text))
        {
            return;
        }
    }
}

void GateUnderAttack::start_gate(std::uint16_t engine_port,
                                 std::optional<unsigned> descriptor_limit,
                                 std::string const& wrapper,
                                 std::map<std::string, std::string> const& env)
{
    raise_own_descriptor_limit();
    // The previous gate is destroyed before its sandbox files are rewritten for the next start.
    gate_.reset();
    port_ = free_port();
    sandbox_.write("data/state.json",
                   R"({"gate_port":)" + std::to_string(port_) + R"(,"engine_port":)" + std::to_string(engine_port) +
                       "}");
    // Written only when absent, so a test may place its own phone list first; the key is stored as
    // its SHA-256 hex digest.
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
        wrapper,
        env);
    // The gate's stderr is attached so a failed start shows why it failed.
    ASSERT_TRUE(gate_->wait_listening(port_, 30s)) << gate_->stderr_text();
    ASSERT_TRUE(wait_until([&] { return gate_->gate_pid() > 0; }, 5s));
    // pid_ is what the /proc-based checks read, so it must be set before any of them run.
    pid_ = gate_->gate_pid();
}

::testing::AssertionResult GateUnderAttack::serving()
{
    // A 0 ms wait only checks whether the gate has already exited, without blocking.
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

::testing::AssertionResult GateUnderAttack::descriptors_back_to(std::size_t idle)
{
    // Every connection accepted on the gate's port must be gone. The rest gets some slack: the
    // heartbeat's HTTP client, its version probes and the keep-awake bus connection open and close
    // on their own schedule, more of them at once on a loaded machine.
    std::size_t now = 0;
    std::size_t connections = 0;
    // Both conditions are polled together for up to 20 s; on failure, every descriptor target is
    // listed to show what was left open.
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

} // namespace tillgrove::test::attack
