#pragma once

// What the attacks on the real gate binary share: plain blocking sockets, a look into the gate
// process's descriptors and memory, a scripted engine on loopback that can answer late or count every
// byte on cue, and the fixture that starts the gate against it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/sandbox.h"

namespace tillgrove::test::attack
{

using namespace std::chrono_literals;

inline std::string const PhoneKey = "tgk_" + std::string(43, 'K');
inline std::string const ControlKey(64, 'c');
inline std::string const EnginePassword = "AttackPassword0123456789abcdefgh";

// ---- Plain blocking sockets, as many as a test needs ----

// A descriptor, closed with its owner.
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
    ~Fd();
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// A connection to 127.0.0.1:port, or an empty Fd.
Fd connect_to(std::uint16_t port);
// A connection to 127.0.0.1:port begun without waiting for it to complete, or an empty Fd when it
// can't even begin.
Fd connect_begun(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes or `wait` passes between two reads.
std::string read_until_closed(int fd, std::chrono::milliseconds wait = 5s, bool* closed = nullptr);
// True once the peer has closed (or reset) the connection within the wait; bytes it sent are skipped.
bool closed_within(int fd, std::chrono::milliseconds wait);
// A connection to the gate that takes answers a few hundred bytes at a time and keeps what it sends
// small: a tiny receive window, and segments of 536 bytes, so that the gate's own send buffer, sized
// from the segment, fills after some tens of KiB.
Fd connect_stingy(std::uint16_t port);
// The status of a whole answer text, or 0.
int status_of(std::string const& answer);
// Sends a whole request, half-closes unless the request asks the gate to close (a phone that half-closes
// while its request waits on the engine counts as gone) and gives all of the answer.
std::string exchange_raw(std::uint16_t port, std::string const& request);
int request_status(std::uint16_t port, std::string const& request);
// Sends a request on a kept connection and reads its whole answer (framed by Content-Length), leaving
// the connection open; the answer's status, or 0 when the connection closed first.
int kept_request_status(int fd, std::string const& request);
int health(std::uint16_t port);
// The status of the first answer head that came within `limit` of the call, a connection the gate
// closed unanswered tried anew while the time lasts (unless not `anew`: one try, as a fresh look); 0 when
// none came.
int status_within(std::uint16_t port, std::string const& request, std::chrono::milliseconds limit, bool anew = true);
// A request for the engine with the phone's key, raw.
std::string engine_request(std::string const& method, std::string const& target, std::string const& extra = {});

// ---- The gate process seen from outside ----

// What each of the process's descriptors is, as /proc names it ("socket:[123]", "pipe:[4]", a path).
std::vector<std::string> descriptor_targets(int pid);
std::size_t open_descriptors(int pid);
// How many of the process's descriptors are connections accepted on `port` (TCP sockets bound to it
// locally, not listening).
std::size_t connections_on(int pid, std::uint16_t port);
// How many of those connections hold both request bytes the gate has not read and answer bytes the
// peer has not taken: the gate waits on a write and reads nothing meanwhile.
std::size_t stalled_writes_on(int pid, std::uint16_t port);
// How many of the process's TCP sockets are connected to `port` on the other side (its connections to
// the engine, say).
std::size_t connections_toward(int pid, std::uint16_t port);
// Whether the process still holds the connection accepted on `port` whose other end is `client`.
bool holds_connection_from(int pid, std::uint16_t port, int client);
// Resident memory in MiB.
double resident_mib(int pid);

// The highest resident memory of a process, sampled on a thread of its own until stop().
class PeakMemory
{
  public:
    explicit PeakMemory(int pid);
    ~PeakMemory() { (void)stop(); }
    PeakMemory(PeakMemory const&) = delete;
    PeakMemory& operator=(PeakMemory const&) = delete;

    // Ends the sampling; the peak in MiB.
    double stop();

  private:
    std::atomic<double> peak_{0};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// ---- A scripted engine on loopback ----

// Answers the gate's sign-in; counts the body of every other request and answers with the count, after
// `delay`, or once released while held. An upgrade gets its 101 after that and is then held open until
// either side closes; one of GET /flood sends without end meanwhile. GET /events gets an event stream
// that sends without end, until the gate closes it.
class ScriptedEngine
{
  public:
    explicit ScriptedEngine(std::chrono::milliseconds delay = 0ms);
    ~ScriptedEngine();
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
    // Event streams still sending.
    [[nodiscard]] int streams_open() const { return streams_open_.load(); }
    // Heads of requests other than the sign-in, counted as they arrive.
    [[nodiscard]] int heads() const { return heads_.load(); }
    // Answers wait from hold() until release().
    void hold();
    void release();
    // From now on each connection has one request answered: a later one is read whole (and counted)
    // and its connection closed unanswered, as by an engine that restarted meanwhile.
    void answer_once_per_connection() { once_per_connection_ = true; }

  private:
    void accept_loop();
    void serve(Fd fd);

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
    std::atomic<int> streams_open_{0};
    std::atomic<int> heads_{0};
    std::atomic<bool> once_per_connection_{false};
    std::mutex hold_mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// ---- The gate under attack ----

class GateUnderAttack : public ::testing::Test
{
  protected:
    // Starts the gate on a free port with the phone of PhoneKey (unless phones.json is there already),
    // toward the engine on `engine_port`; `wrapper` and `env` go to GateProcess.
    void start_gate(std::uint16_t engine_port,
                    std::optional<unsigned> descriptor_limit = std::nullopt,
                    std::string const& wrapper = {},
                    std::map<std::string, std::string> const& env = {});

    // The gate is still running and answers health within a few seconds.
    ::testing::AssertionResult serving();

    // Waits for the gate's descriptors to come back to at most `idle` (plus a few for pooled
    // connections to the engine that may come and go).
    ::testing::AssertionResult descriptors_back_to(std::size_t idle);

    Sandbox sandbox_;
    std::unique_ptr<GateProcess> gate_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

} // namespace tillgrove::test::attack
