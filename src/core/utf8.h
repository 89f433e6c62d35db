#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tillgrove::core
{

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subpart (the rule browsers
// and most decoders share), so the result is always valid UTF-8.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text, never cut inside a sequence.
[[nodiscard]] std::string first_scalars(std::string_view text, std::size_t count);

// The text without the Unicode White_Space characters at either end (U+0009–U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid bytes count as
// text, never as white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The words of the text between runs of the same Unicode White_Space characters; none for a text of
// white space only. Invalid bytes count as text.
[[nodiscard]] std::vector<std::string> split_white_space(std::string_view text);

} // namespace tillgrove::core
