#pragma once

// What the diagnostics archive hides: text shaped like a key or a token, and every spelling of a stored
// credential's value, each replaced by "[hidden]".

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tillgrove::window
{

// What stands in the archive in place of each stretch hidden.
inline constexpr std::string_view HiddenMark = "[hidden]";

// Stored values shorter than this are not hidden: one would take every word it occurs in.
inline constexpr std::size_t ShortestHiddenValue = 8;

struct FormIndex;

// The forms in which stored values are hidden, made once by hidden_forms for every text redacted with them.
struct HiddenForms
{
    // Longest first: each value of at least ShortestHiddenValue bytes as it is, in upper and lower case
    // when it is hexadecimal, its bytes in hexadecimal (either case, also with ":" between bytes), its
    // base64 and base64url encodings at each of the three byte alignments and its base32 encoding (upper
    // and lower case) at each of the five (only the characters that depend on the value alone, so it is
    // found inside a longer encoded text too, padded or not), and its UTF-16LE bytes as a log written so
    // shows once made valid UTF-8.
    std::vector<std::string> exact;
    // Regular expressions per value: its characters as they are, percent-encoded once or twice,
    // JSON-escaped, as HTML character references or quoted-printable (with its soft line breaks), in any
    // mix; and its base64 forms with a line break ("\n" or "\r\n") anywhere between their characters, as
    // MIME and PEM wrap them.
    std::vector<std::string> spelled;
    // The exact forms as one automaton and the spelled ones compiled.
    std::shared_ptr<FormIndex const> index;
};

[[nodiscard]] HiddenForms hidden_forms(std::vector<std::string> const& values);

// Replaces every stretch that occurrences of the exact forms cover (overlapping ones together), then
// every match of the spelled forms and then of the five key and token patterns, one pattern after
// another, by "[hidden]". `text` must be valid UTF-8.
//
// The five patterns, as the common regular-expression syntax with Unicode-aware \w and \d would write
// them: eyJ[\w-]+\.[\w-]+\.[\w-]* (a web token), eyJ[A-Za-z0-9_=+/-]{20,} (base64 JSON), tgk_[\w-]+
// (a phone key), the coding agent's key prefix followed by [\w-]+, and \d+\|[A-Za-z0-9]{20,} (a
// "number|secret" token); leftmost, greedy, never overlapping. Each is found by a scan that looks at
// every character a fixed number of times, so a line costs time in proportion to its length whatever
// it holds; the exact forms are found in one pass over the text however many there are; the spelled
// forms have no repetition, so each start in the text costs at most the length of a spelling.
[[nodiscard]] std::string redact(std::string_view text, HiddenForms const& forms);

// The bytes of a log that ends where a writer was, with "[hidden]" in place of its last bytes when at least
// ShortestHiddenValue of them begin an exact form: a value cut short there would show its first part, while
// fewer bytes are as likely a word that happens to begin a form. Everything else is left for redact().
[[nodiscard]] std::string hide_cut_form_end(std::string_view bytes, HiddenForms const& forms);

} // namespace tillgrove::window
