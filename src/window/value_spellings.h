#pragma once

// The regular expressions that find a stored value however a log spelled it, built from the value's
// characters with no repetition, so each start in a text costs at most the length of a spelling.

#include <string>

namespace tillgrove::window
{

// A pattern for `value` with each of its characters as it is, its UTF-8 bytes percent-encoded once or
// twice or quoted-printable ("%XX", "%25XX", "=XX", hex digits in either case), a space also as "+",
// escaped as JSON writes it ("\u" with its UTF-16 units, or a backslash before a quote, backslash or
// slash), or as an HTML character reference (decimal, hexadecimal in either case, or named), in any mix,
// with a quoted-printable soft line break ("=" and a line break) allowed between any two.
[[nodiscard]] std::string escaped_spelling(std::string const& value);

// A pattern for base64 text with a line break ("\n" or "\r\n") allowed between any two of its characters,
// as MIME and PEM wrap it.
[[nodiscard]] std::string wrapped_spelling(std::string const& encoded);

} // namespace tillgrove::window
