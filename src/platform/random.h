#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tillgrove::platform
{

// Fills the buffer from the operating system's random generator. Never fails (it waits for the
// generator to be seeded and retries interrupted calls).
void random_bytes(std::span<std::byte> out);

// One uniformly random 64-bit value from the same generator.
[[nodiscard]] std::uint64_t random_u64();

// That many random bytes from the same generator in lower-case hexadecimal (two digits a byte), for
// names nobody can guess or repeat.
[[nodiscard]] std::string random_hex(std::size_t bytes);

} // namespace tillgrove::platform
