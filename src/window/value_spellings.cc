/*
 * Builds regular expressions that match a value in the escape forms logs use. For each character,
 * escaped_spelling emits an alternation of its literal, its percent and quoted-printable byte
 * forms, JSON escapes and HTML references, joined by optional soft line breaks. wrapped_spelling
 * joins base64 characters by optional line breaks. Hex digits become case-insensitive classes
 * throughout.
 */
#include "window/value_spellings.h"

#include <array>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/text.h"

namespace tillgrove::window
{

namespace
{

// A hexadecimal digit in either case, as a pattern.
std::string hex_digit(unsigned nibble)
{
    constexpr char const* Digits = "0123456789abcdef";
    if (nibble < 10)
    {
        return std::string(1, Digits[nibble]);
    }
    // For nibble 11 this gives "[bB]"; nibbles 0 to 9 stay plain digits.
    return std::string("[") + Digits[nibble] + static_cast<char>(Digits[nibble] - 'a' + 'A') + "]";
}

std::string code_unit_escape(unsigned unit)
{
    return R"(\\u)" + hex_digit((unit >> 12) & 0xF) + hex_digit((unit >> 8) & 0xF) + hex_digit((unit >> 4) & 0xF) +
           hex_digit(unit & 0xF);
}

std::string literal(UChar32 c)
{
    std::array<char, 16> text{};
    // A \x{...} code point escape in uppercase hex, so regex metacharacters match literally; 'é'
    // gives \x{E9}.
    std::snprintf(text.data(), text.size(), "\\x{%X}", static_cast<unsigned>(c));
    return text.data();
}

// HTML's named reference for the characters an HTML writer escapes; empty for others.
std::string_view named_reference(UChar32 c)
{
    switch (c)
    {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        return {};
    }
}

} // namespace

std::string escaped_spelling(std::string const& value)
{
    std::string pattern;
    auto const text = icu::UnicodeString::fromUTF8(value);
    // moveIndex32 steps over a surrogate pair as one character, so char32At yields whole code
    // points.
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1))
    {
        auto const c = static_cast<UChar32>(text.char32At(at));
        if (at > 0)
        {
            pattern += R"((?:=\r?\n)?)";
        }
        pattern += "(?:" + literal(c);
        std::string encoded;
        icu::UnicodeString(c).toUTF8String(encoded);
        // Each prefix is applied to every UTF-8 byte in turn: 'é' (C3 A9) gives %[cC]3%[aA]9, then
        // %25[cC]3%25[aA]9, then =[cC]3=[aA]9.
        for (auto const* prefix : {"%", "%25", "="})
        {
            pattern += "|";
            for (auto const byte : encoded)
            {
                auto const b = static_cast<unsigned char>(byte);
                // Appended piece by piece: GCC 12 at -O3 misreads "%" + string as an overlapping copy.
                pattern += prefix;
                pattern += hex_digit(b >> 4);
                pattern += hex_digit(b & 0xF);
            }
        }
        if (c == ' ')
        {
            pattern += R"(|\+)";
        }
        if (c == '"' || c == '\\' || c == '/')
        {
            pattern += R"(|\\)" + literal(c);
        }
        pattern += "|";
        if (c > 0xFFFF)
        {
            pattern += code_unit_escape(U16_LEAD(c)) + code_unit_escape(U16_TRAIL(c));
        }
        else
        {
            pattern += code_unit_escape(static_cast<unsigned>(c));
        }
        std::array<char, 16> number{};
        std::snprintf(number.data(), number.size(), "%u", static_cast<unsigned>(c));
        pattern += "|&#";
        pattern += number.data();
        pattern += ";|&#[xX]";
        std::snprintf(number.data(), number.size(), "%x", static_cast<unsigned>(c));
        // Each lowercase hex digit is turned back into a case-insensitive class, so both &#x4A;
        // and &#x4a; match 'J'.
        for (char const* digit = number.data(); *digit != '\0'; ++digit)
        {
            pattern += hex_digit(static_cast<unsigned>(base::hex_digit_value(*digit)));
        }
        pattern += ";";
        if (auto const named = named_reference(c); !named.empty())
        {
            pattern += "|";
            pattern += named;
        }
        pattern += ")";
    }
    return pattern;
}

std::string wrapped_spelling(std::string const& encoded)
{
    std::string pattern;
    for (std::size_t i = 0; i < encoded.size(); ++i)
    {
        if (i > 0)
        {
            pattern += R"((?:\r?\n)?)";
        }
        // Each byte becomes a \x{..} escape, so base64's '+' and '/' need no regex escaping of
        // their own.
        pattern += literal(static_cast<unsigned char>(encoded[i]));
    }
    return pattern;
}

} // namespace tillgrove::window
