#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tillgrove::platform
{

// Fills the buffer from the operating system's random generator. Never fails (it waits for the
// generator to be seeded and retries interrupted calls).
void random_bytes(std::span<std::byte> out);

// One uniformly random 64-bit value from the same generator.
[[nodiscard]] std::uint64_t random_u64();

} // namespace tillgrove::platform
