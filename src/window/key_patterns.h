#pragma once

// The five key and token patterns of the diagnostics archive's redaction (see redact()), each found by a
// scan that looks at every character a fixed number of times.

#include <string>
#include <string_view>

namespace tillgrove::window
{

// `text` with every match of the five patterns replaced by "[hidden]", one pattern after another;
// leftmost, greedy, never overlapping. `text` must be valid UTF-8.
[[nodiscard]] std::string hide_key_patterns(std::string_view text);

} // namespace tillgrove::window
