#pragma once

// Small ASCII text steps shared by libraries that link nothing else in common (the gate, the shell
// module, the HTTP client, the unpacker).

#include <algorithm>
#include <string>
#include <string_view>

namespace tillgrove::base
{

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when the texts differ only in the case of ASCII letters; other bytes compare as they are.
constexpr bool ascii_iequal(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The value of one hexadecimal digit, or -1.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Every byte a hexadecimal digit, of either case (so the empty text too).
constexpr bool all_hex_digits(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return hex_digit_value(c) >= 0; });
}

// "%" and two hexadecimal digits become one byte; any other "%" stays as it is. With plus_is_space a
// '+' becomes a space, as in an application/x-www-form-urlencoded component.
inline std::string percent_decode(std::string_view text, bool plus_is_space = false)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '%' && i + 2 < text.size())
        {
            auto const high = hex_digit_value(text[i + 1]);
            auto const low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0)
            {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace tillgrove::base
