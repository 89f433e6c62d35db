#pragma once

// The real tillgrove binary in its gate role, inside a private test session of its own (own D-Bus, own
// unlocked keyring, own HOME), so tests running in parallel never share credentials.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tillgrove::test
{

class GateProcess
{
  public:
    // `credentials`: keyring entries stored (with secret-tool) before the gate starts.
    // `descriptor_limit`: the gate runs with this limit of open descriptors, soft and hard.
    // `wrapper`: a command line the gate runs under (its words split at spaces), such as strace.
    // `env`: variables set for the gate on top of this process's environment.
    GateProcess(std::filesystem::path data,
                std::map<std::string, std::string> credentials,
                std::optional<unsigned> descriptor_limit = std::nullopt,
                std::string wrapper = {},
                std::map<std::string, std::string> env = {});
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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

} // namespace tillgrove::test
