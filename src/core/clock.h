#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tillgrove::core
{

// Time for loops that wait and measure, so tests can drive them without waiting.
class Clock
{
  public:
    virtual ~Clock() = default;

    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() = 0;
    virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

class SystemClock final : public Clock
{
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::steady_clock::duration d) override;
};

// The process's one SystemClock, for whatever is given no clock of its own.
[[nodiscard]] Clock& system_clock();

// Whole unix seconds of a wall-clock reading; none before 1970.
[[nodiscard]] inline std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t)
{
    auto const s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (s < 0)
    {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(s);
}

} // namespace tillgrove::core
