#pragma once

// The gate's heartbeat: while the gate runs it reports this computer to the platform service, at once
// when it starts and then a minute after the end of each report: which services run, how many phones
// are paired and which part versions are installed. A 401 answer turns the signed_out switch on, a
// successful one turns it off; nothing else changes it.
//
// state.json, the platform token, the phone count, the versions and the service states are read anew
// on every pass (a program is asked its version again only when its file has changed). The task runs
// on a thread of its own: its credential read, file reads and version probes block, and the gate's
// phone contexts must keep serving while they do.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "core/data_dir.h"
#include "core/maker_api.h"
#include "platform/secret_store.h"
#include "services/parts.h"
#include "services/service_manager.h"

namespace tillgrove::gate
{

struct GateState;

inline constexpr std::chrono::seconds HeartbeatInterval{60};

// What one report reads besides the gate's shared state.
struct HeartbeatSources
{
    core::DataDir data; // the gate's own folder: state.json and the installed parts
    platform::SecretStore& secrets;
    core::PlatformApi& platform;
    services::ServiceManager& services; // whose status file says which services run
    services::VersionProbes probes;     // programs are asked their version again only once changed
};

// The health object of a report: "running"/"stopped" for the engine, connector and gate labels, and
// the phone count in decimal digits.
[[nodiscard]] core::VersionMap heartbeat_health(services::ServiceManager& services, std::size_t phones);

// One report: reads state.json, the phone count and the platform token; sends nothing and gives none
// when there is no token or no computer id; otherwise collects the versions and the health and sends
// them. Blocks the calling thread while it reads and probes.
[[nodiscard]] boost::asio::awaitable<std::optional<core::PlatformResult<void>>>
send_heartbeat(HeartbeatSources& sources, GateState& state);

// signed_out after a report: false after a success, true after a 401, unchanged after anything else
// and after a skipped pass. gate.json is written only when the value changes.
void apply_heartbeat(GateState& state, std::optional<core::PlatformResult<void>> const& outcome);

// The task: makes its platform client from the environment (a client that can't be made ends the task,
// and the gate serves on without reports) and a service manager on the folder the data-folder rule
// resolves in this environment, then reports at once and `interval` after the end of each report, for
// as long as its context runs.
[[nodiscard]] boost::asio::awaitable<void> gate_heartbeat(core::DataDir data,
                                                          platform::SecretStore& secrets,
                                                          std::shared_ptr<GateState> state,
                                                          std::chrono::milliseconds interval = HeartbeatInterval);

// gate_heartbeat on a context and thread of its own. Destroying it stops the task (a request in flight
// is cancelled; a pass that is reading or probing ends first) and joins the thread. `secrets` must
// outlive it.
class HeartbeatThread
{
  public:
    HeartbeatThread(core::DataDir data,
                    platform::SecretStore& secrets,
                    std::shared_ptr<GateState> state,
                    std::chrono::milliseconds interval = HeartbeatInterval);
    ~HeartbeatThread(); // NOLINT(bugprone-exception-escape): see the definition
    HeartbeatThread(HeartbeatThread const&) = delete;
    HeartbeatThread& operator=(HeartbeatThread const&) = delete;

  private:
    boost::asio::io_context context_{1};
    boost::asio::cancellation_signal stop_;
    std::thread thread_;
};

} // namespace tillgrove::gate
