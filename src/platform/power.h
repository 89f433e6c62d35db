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

// Safe to call from any thread; both calls may block for a moment (they talk to the system).
class PowerApi
{
  public:
    virtual ~PowerApi() = default;

    // True when the computer runs on mains power; false on battery or when it can't be told.
    [[nodiscard]] virtual bool on_ac_power() = 0;

    // Asks the system not to sleep. None when the system refuses or can't be reached (no system bus):
    // the caller simply goes on without one.
    [[nodiscard]] virtual std::unique_ptr<SleepBlock> block_sleep() = 0;
};

// The system's power source and sleep block.
[[nodiscard]] std::shared_ptr<PowerApi> make_system_power();

// The power rule read from a power-supply folder (sysfs layout: one folder per supply with "type" and
// "online"): mains power when a supply of type Mains is online, or when no supply is a Battery.
[[nodiscard]] bool on_ac_power_in(std::filesystem::path const& supplies);

} // namespace tillgrove::platform
