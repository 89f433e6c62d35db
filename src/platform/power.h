#pragma once

// What keeps this computer awake: the power source and the system's sleep block.

#include <filesystem>
#include <memory>

namespace tillgrove::platform
{

// One held request that the system does not go to sleep; withdrawn when destroyed. Each holder owns
// its own request, so withdrawing one never cancels another.
class SleepBlock
{
  public:
    virtual ~SleepBlock() = default;
};

// What a request that the system stays awake got: the held request, or none with whether the system
// was silent (its bus or its power service didn't answer in time) rather than absent or refusing.
struct SleepRequest
{
    std::unique_ptr<SleepBlock> block;
    bool silent = false;
};

// Safe to call from any thread; both calls may block for a moment (they talk to the system).
class PowerApi
{
  public:
    virtual ~PowerApi() = default;

    // True when the computer runs on mains power; false on battery or when it can't be told.
    [[nodiscard]] virtual bool on_ac_power() = 0;

    // Asks the system not to sleep. No block when the system refuses, can't be reached (no system bus)
    // or is silent: the caller goes on without one and may ask again later. Each call asks anew; a
    // silent system bounds the call's wait, it is never taken for an answer to later calls.
    [[nodiscard]] virtual SleepRequest block_sleep() = 0;
};

// The system's power source and sleep block.
[[nodiscard]] std::shared_ptr<PowerApi> make_system_power();

// The power rule read from a power-supply folder (sysfs layout: one folder per supply with "type" and
// "online"): mains power when a supply of type Mains is online, or when no supply is a Battery.
[[nodiscard]] bool on_ac_power_in(std::filesystem::path const& supplies);

} // namespace tillgrove::platform
