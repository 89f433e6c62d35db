#pragma once

// A request target: its path and query, and the codings of what they carry.

#include <optional>
#include <string>
#include <string_view>

namespace tillgrove::gate
{

// A request target's path (an empty one read as "/") and query (present even when empty, after "?").
// An absolute-form target ("http://host/path?q") gives its path and query as well.
struct TargetParts
{
    std::string_view path;
    std::optional<std::string_view> query;
};
[[nodiscard]] TargetParts split_target(std::string_view target);

// "%" and two hexadecimal digits become one byte; any other "%" and every "+" stay as they are.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Decodes one application/x-www-form-urlencoded component: percent_decode, and '+' is a space.
[[nodiscard]] std::string form_decode(std::string_view text);

// The application/x-www-form-urlencoded serialisation of a value: A-Z a-z 0-9 * - . _ stay, a space
// becomes '+', every other byte %XX in upper case.
[[nodiscard]] std::string form_encode(std::string_view value);

} // namespace tillgrove::gate
