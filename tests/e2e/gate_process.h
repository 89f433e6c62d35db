#pragma once

// The real tillgrove binary in its gate role, inside a private test session of its own (own D-Bus, own
// unlocked keyring, own HOME), so tests running in parallel never share credentials.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sandbox.h"

namespace tillgrove::test
{

class GateProcess
{
  public:
    // `credentials`: keyring entries stored (with secret-tool) before the gate starts.
    // `descriptor_limit`: the gate runs with this limit of open descriptors, soft and hard.
    // `wrapper`: a command line the gate runs under (its words split at spaces), such as strace.
    // `env`: variables set for the gate on top of this process's environment.
    GateProcess(std::filesystem::path const& data,
                std::map<std::string, std::string> const& credentials,
                std::optional<unsigned> descriptor_limit = std::nullopt,
                std::string const& wrapper = {},
                std::map<std::string, std::string> const& env = {});
    ~GateProcess();
    GateProcess(GateProcess const&) = delete;
    GateProcess& operator=(GateProcess const&) = delete;

    // The exit code once the process has ended within the wait, else none.
    std::optional<int> wait_exit(std::chrono::milliseconds wait);
    // True once something accepts connections on 127.0.0.1:port within the wait.
    bool wait_listening(std::uint16_t port, std::chrono::milliseconds wait);
    // Ends the gate and its session.
    void stop();

    std::string stderr_text() const;
    // The gate's own process id (not its session's; a wrapper's when it has one), once it has started.
    int gate_pid() const;
    std::string stdout_text() const;

  private:
    std::filesystem::path scratch_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// How a gate's start went within a bound: whether it answered health in time, the highest resident
// memory /proc showed for it meanwhile (KiB), and what it wrote on standard error.
struct BoundedStart
{
    bool answered = false;
    long peak_kib = 0;
    std::string err;
};

// Waits up to `limit` for the gate to answer GET /__tillgrove/health on 127.0.0.1:port with 200.
BoundedStart start_within(GateProcess& gate, std::uint16_t port, std::chrono::milliseconds limit);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// What curl gives back: the answer's status (0 when none came) and its body.
struct CurlReply
{
    int status = 0;
    std::string body;
};

// Runs curl quietly with these arguments, already quoted for the shell.
CurlReply curl(std::string const& args);

// A gate over a data folder of its own, on a free port, with a control key and an engine password in
// its keyring; the requests the window and a phone make of it, sent with curl.
class ControlledGate
{
  public:
    // `wrapper`: a command line each start runs the gate under, as GateProcess takes it; `env`: variables
    // set for the gate, as GateProcess takes them.
    explicit ControlledGate(std::string control_key,
                            std::string wrapper = {},
                            std::map<std::string, std::string> env = {});

    // Starts the gate over sandbox()'s "data" folder (files written there before are its own), after
    // ending one started before; false when it does not listen within 30 s.
    [[nodiscard]] bool start();

    Sandbox& sandbox() { return sandbox_; }
    GateProcess& process() { return *process_; }
    std::uint16_t port() const { return port_; }

    // The gate's address of the path, quoted for the shell.
    std::string url(std::string const& path) const;
    // A control API request with the key; a body goes as JSON.
    CurlReply control(std::string const& method, std::string const& path, std::string const& body = {}) const;
    // A phone asking to pair with the code under the name; its reply comes once the gate answers it.
    std::future<CurlReply> ask_to_pair(std::string const& code, std::string const& name) const;
    // The first pending pairing request once the gate lists one, within five seconds; else none.
    std::optional<nlohmann::json> first_pending() const;

  private:
    std::string control_key_;
    std::string wrapper_;
    std::map<std::string, std::string> env_;
    Sandbox sandbox_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GateProcess> process_;
};

} // namespace tillgrove::test
