#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tillgrove::core
{

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subpart (the rule browsers
// and most decoders share), so the result is always valid UTF-8.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text, never cut inside a sequence.
[[nodiscard]] std::string first_scalars(std::string_view text, std::size_t count);

} // namespace tillgrove::core
