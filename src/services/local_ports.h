#pragma once

#include <cstdint>
#include <optional>

namespace tillgrove::services
{

inline constexpr std::uint16_t GatePortFirst = 3110;
inline constexpr std::uint16_t GatePortLast = 3159;

// A port a local listener could use: `preferred` when it can be bound on 127.0.0.1 (for 0, the port
// the system picks), else one the system assigns, else `preferred`. Nothing keeps the port afterwards.
[[nodiscard]] std::uint16_t free_port(std::uint16_t preferred);

// The first port of [first, last] other than the engine's that can be bound on 127.0.0.1, or none.
[[nodiscard]] std::optional<std::uint16_t>
pick_gate_port(std::uint16_t first, std::uint16_t last, std::uint16_t engine_port);

} // namespace tillgrove::services
