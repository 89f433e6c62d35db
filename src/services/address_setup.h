#pragma once

// The address set-up: brings up the engine, the gate and the connector under the supervisor,
// registers this computer with the platform service, waits until its address answers from outside
// and turns on the login item. Stages are reported as they are reached:
//   "Starting the engine", "Starting the helper", "Creating your address", "Starting the connector",
//   "Testing from outside your network".
// Nothing is undone on failure; a new run reuses the stored ports and control key and registers again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/data_dir.h"
#include "core/maker_api.h"
#include "core/state.h"
#include "platform/secret_store.h"
#include "services/engine_client.h"

namespace tillgrove::services
{

class ServiceManager;

inline constexpr char const* ControlKeyName = "control-key";
inline constexpr char const* TunnelTokenName = "tunnel-token";
inline constexpr char const* PlatformTokenName = "platform-token";

// Saves the sequence's working record. The window's form merges the fields the set-up owns into the
// live record under its lock, so changes other commands make meanwhile are kept.
using SaveSetupState = std::function<boost::asio::awaitable<base::Result<void>>(core::State const& working)>;

struct SetupContext
{
    std::filesystem::path program_path;
    std::chrono::milliseconds probe_interval{3'000};
    std::chrono::milliseconds probe_limit{120'000};
    std::chrono::milliseconds engine_wait{60'000};
    core::PlatformApi& platform;
    EngineFactory engine_factory;
    ServiceManager& services;
    platform::SecretStore& secrets;
    core::DataDir data;
    SaveSetupState save;
};

enum class SetupErrorKind
{
    Engine,
    Platform,
    NotReachable,
    EngineNotStarted,
    NotSignedIn,
    Other,
};

struct SetupError
{
    SetupErrorKind kind = SetupErrorKind::Other;
    std::optional<EngineError> engine;
    std::optional<core::PlatformError> platform;
    std::string text; // Other only

    // The sentence the window command answers.
    [[nodiscard]] std::string sentence() const;
};

using AddressProgressSink = std::function<void(std::string const& stage)>;

// Runs the sequence on `working`, saving it through the context as it goes. Gives the address.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, SetupError>> set_up_address(
    SetupContext& context, core::State& working, std::string const& name, AddressProgressSink const& progress);

// COMPUTERNAME when set, valid UTF-8 and not empty, else the host name, else "My PC".
[[nodiscard]] std::string computer_name();

// Keeps an existing "control-key" whatever its value; otherwise stores 64 lower-case hex characters
// from 32 random bytes. The error is the store's sentence.
[[nodiscard]] base::Result<void> ensure_control_key(platform::SecretStore& secrets);

// Writes the set-up's own fields of `working` into `live`: the ports, the computer's id and address,
// and the "address" step. Everything else in `live` stays as it is.
void merge_setup_fields(core::State& live, core::State const& working);

// A saver for callers without a live record: saves `working` to the data folder's state.json.
[[nodiscard]] SaveSetupState save_to_data_dir(core::DataDir data);

} // namespace tillgrove::services
