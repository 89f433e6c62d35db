#pragma once

// Checks on header text, shared by everything that reads or writes a header: the gate, and the HTTP
// client of the other roles.

#include <string_view>

namespace tillgrove::core
{

// RFC 9110 token characters: a method or a header name.
[[nodiscard]] inline bool is_header_token(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    for (char c : text)
    {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
        {
            return false;
        }
    }
    return true;
}

// A method whose request has no effect on the server (GET, HEAD, OPTIONS), and so may be sent once more
// when its connection closed before any byte of the answer: a peer may have acted on any other one.
[[nodiscard]] inline bool is_method_without_effect(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Printable ASCII and tabs only: text that may go into a header as it is. No CR or LF can add a line,
// and no byte past ASCII leaves its reading to the peer's guess at a character set.
[[nodiscard]] inline bool is_plain_header_value(std::string_view value)
{
    for (unsigned char c : value)
    {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
        {
            return false;
        }
    }
    return true;
}

// A value HTTP lets a header carry: no control character but tab, and no 127. Bytes past ASCII pass,
// sent as they are.
[[nodiscard]] inline bool is_valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
    {
        if (c != '\t' && (c < 0x20 || c == 0x7f))
        {
            return false;
        }
    }
    return true;
}

// Without the spaces and tabs around it: a header value without its optional whitespace.
[[nodiscard]] inline std::string_view trim_blanks(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace tillgrove::core
