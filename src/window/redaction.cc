#include "window/redaction.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "core/crypto.h"

namespace tillgrove::window
{

namespace
{

constexpr std::string_view Hidden = "[hidden]";

// A stretch [begin, end) of bytes to hide.
using Span = std::pair<std::size_t, std::size_t>;

// The code point at `at` and the byte after it; a broken sequence is one byte of no class.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t at)
{
    auto const c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
    {
        return {c, at + 1};
    }
    auto i = static_cast<int32_t>(at);
    UChar32 cp = 0;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), cp);
    return {cp, static_cast<std::size_t>(i)};
}

// \w as Unicode-aware regular expressions mean it: alphabetic, marks, decimal digits, connector
// punctuation and the two join controls.
bool word(UChar32 c)
{
    if (c < 0x80)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (c < 0)
    {
        return false;
    }
    return c == 0x200C || c == 0x200D || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool word_or_hyphen(UChar32 c)
{
    return c == '-' || word(c);
}

// \d: any Unicode decimal digit.
bool digit(UChar32 c)
{
    return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

bool ascii_alnum(UChar32 c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool base64_or_equals(UChar32 c)
{
    return ascii_alnum(c) || c == '_' || c == '=' || c == '+' || c == '/' || c == '-';
}

// The end of the run of code points from `at` that `in_class` takes.
template <class Class> std::size_t run_end(std::string_view text, std::size_t at, Class in_class)
{
    while (at < text.size())
    {
        auto const [c, next] = code_point_at(text, at);
        if (!in_class(c))
        {
            break;
        }
        at = next;
    }
    return at;
}

// Each scan below gives the leftmost match that starts at `from` or later. A failed attempt moves the
// search past the run it read: every later start inside that run would end the run at the same place
// and fail the same way, so no character is read again and again.

// eyJ[\w-]+\.[\w-]+\.[\w-]*
std::optional<Span> web_token(std::string_view text, std::size_t from)
{
    for (auto q = text.find("eyJ", from); q != std::string_view::npos; q = text.find("eyJ", from))
    {
        auto const first = run_end(text, q + 3, word_or_hyphen);
        from = std::max(first, q + 1);
        if (first == q + 3 || first >= text.size() || text[first] != '.')
        {
            continue;
        }
        auto const second = run_end(text, first + 1, word_or_hyphen);
        if (second == first + 1 || second >= text.size() || text[second] != '.')
        {
            continue;
        }
        return Span{q, run_end(text, second + 1, word_or_hyphen)};
    }
    return std::nullopt;
}

// eyJ[A-Za-z0-9_=+/-]{20,}
std::optional<Span> base64_json(std::string_view text, std::size_t from)
{
    for (auto q = text.find("eyJ", from); q != std::string_view::npos; q = text.find("eyJ", from))
    {
        auto const end = run_end(text, q + 3, base64_or_equals);
        if (end - (q + 3) >= 20)
        {
            return Span{q, end};
        }
        // "eyJ" is of the class itself: a later one in this run has a shorter rest.
        from = std::max(end, q + 1);
    }
    return std::nullopt;
}

// A fixed prefix followed by [\w-]+.
std::optional<Span> prefixed(std::string_view text, std::size_t from, std::string_view prefix)
{
    for (auto q = text.find(prefix, from); q != std::string_view::npos; q = text.find(prefix, q + 1))
    {
        auto const end = run_end(text, q + prefix.size(), word_or_hyphen);
        if (end > q + prefix.size())
        {
            return Span{q, end};
        }
    }
    return std::nullopt;
}

// \d+\|[A-Za-z0-9]{20,}
std::optional<Span> numbered_secret(std::string_view text, std::size_t from)
{
    auto at = from;
    while (at < text.size())
    {
        auto const [c, next] = code_point_at(text, at);
        if (!digit(c))
        {
            at = next;
            continue;
        }
        auto const digits_end = run_end(text, at, digit);
        if (digits_end < text.size() && text[digits_end] == '|')
        {
            auto const end = run_end(text, digits_end + 1, ascii_alnum);
            if (end - (digits_end + 1) >= 20)
            {
                return Span{at, end};
            }
        }
        at = digits_end;
    }
    return std::nullopt;
}

using Scan = std::optional<Span> (*)(std::string_view, std::size_t);

// The five patterns in their order.
std::array<Scan, 5> const Scans{
    web_token,
    base64_json,
    [](std::string_view text, std::size_t from) { return prefixed(text, from, "tgk_"); },
    [](std::string_view text, std::size_t from) { return prefixed(text, from, "sk-"); },
    numbered_secret,
};

std::string hide_scanned(std::string_view text, Scan scan)
{
    std::string out;
    std::size_t done = 0;
    for (auto match = scan(text, 0); match; match = scan(text, match->second))
    {
        out.append(text.substr(done, match->first - done));
        out.append(Hidden);
        done = match->second;
        // An empty match can't occur: each pattern takes at least its prefix.
    }
    out.append(text.substr(done));
    return out;
}

std::unique_ptr<icu::RegexPattern> compile(std::string const& text)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
    // The spellings are built here from escaped characters: one that does not compile is a bug in
    // this file.
    if (U_FAILURE(status) || !pattern)
    {
        std::fprintf(stderr, "bug: redaction pattern %s does not compile: %s\n", text.c_str(), u_errorName(status));
        std::abort();
    }
    return pattern;
}

// The text with every match of `pattern` replaced by Hidden; unchanged when the matcher fails.
icu::UnicodeString replace_matches(icu::UnicodeString const& text, icu::RegexPattern const& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher)
    {
        return text;
    }
    auto replaced = matcher->replaceAll(
        icu::UnicodeString::fromUTF8(icu::StringPiece(Hidden.data(), static_cast<int32_t>(Hidden.size()))), status);
    return U_SUCCESS(status) ? replaced : text;
}

// A hexadecimal digit in either case, as a pattern.
std::string hex_digit(unsigned nibble)
{
    constexpr char const* Digits = "0123456789abcdef";
    if (nibble < 10)
    {
        return std::string(1, Digits[nibble]);
    }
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
    std::snprintf(text.data(), text.size(), "\\x{%X}", static_cast<unsigned>(c));
    return text.data();
}

// A pattern for `value` with each of its characters as it is, percent-encoded once or twice (its UTF-8
// bytes, hex digits in either case, a space also as "+") or escaped as JSON writes it ("\u" with its
// UTF-16 units, or a backslash before a quote, backslash or slash), in any mix.
std::string escaped_spelling(std::string const& value)
{
    std::string pattern;
    auto const text = icu::UnicodeString::fromUTF8(value);
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1))
    {
        auto const c = static_cast<UChar32>(text.char32At(at));
        pattern += "(?:" + literal(c);
        std::string encoded;
        icu::UnicodeString(c).toUTF8String(encoded);
        // Each byte once ("%XX") or twice ("%25XX", the percent sign encoded again).
        for (auto const twice : {false, true})
        {
            pattern += "|";
            for (auto const byte : encoded)
            {
                auto const b = static_cast<unsigned char>(byte);
                // Appended piece by piece: GCC 12 at -O3 misreads "%" + string as an overlapping copy.
                pattern += '%';
                if (twice)
                {
                    pattern += "25";
                }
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
        pattern += ")";
    }
    return pattern;
}

// A pattern for base64 text with a line break allowed between any two of its characters.
std::string wrapped_spelling(std::string const& encoded)
{
    std::string pattern;
    for (std::size_t i = 0; i < encoded.size(); ++i)
    {
        if (i > 0)
        {
            pattern += R"((?:\r?\n)?)";
        }
        pattern += literal(static_cast<unsigned char>(encoded[i]));
    }
    return pattern;
}

void replace_all(std::string& text, std::string_view what, std::string_view with)
{
    if (what.empty())
    {
        return;
    }
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    {
        text.replace(at, what.size(), with);
    }
}

std::string ascii_case(std::string text, bool upper)
{
    for (auto& c : text)
    {
        if (upper && c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
        else if (!upper && c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The bytes in hexadecimal with ":" between each two, as certificate and key tools print them.
std::string colon_hex(std::string const& plain_hex)
{
    std::string out;
    for (std::size_t i = 0; i < plain_hex.size(); i += 2)
    {
        if (i > 0)
        {
            out += ':';
        }
        out.append(plain_hex, i, 2);
    }
    return out;
}

} // namespace

HiddenForms hidden_forms(std::vector<std::string> const& values)
{
    HiddenForms out;
    auto& forms = out.exact;
    for (auto const& value : values)
    {
        if (value.size() < ShortestHiddenValue)
        {
            continue;
        }
        forms.push_back(value);
        if (base::all_hex_digits(value))
        {
            forms.push_back(ascii_case(value, true));
            forms.push_back(ascii_case(value, false));
        }
        auto const whole = std::as_bytes(std::span(value.data(), value.size()));
        auto const hex = core::hex(whole);
        for (auto const& form : {hex, colon_hex(hex)})
        {
            forms.push_back(form);
            forms.push_back(ascii_case(form, true));
        }
        out.spelled.push_back(escaped_spelling(value));
        // Shifted by 0, 1 or 2 bytes, the value's bits start at character 0, 2 or 3 of the encoding;
        // the characters that hold bits of the bytes around it are left out.
        for (std::size_t shift = 0; shift < 3; ++shift)
        {
            std::string bytes(shift, '\0');
            bytes += value;
            auto const span = std::as_bytes(std::span(bytes.data(), bytes.size()));
            auto const first = (8 * shift + 5) / 6;
            auto const end = 8 * bytes.size() / 6;
            auto const standard = core::base64(span).substr(first, end - first);
            forms.push_back(standard);
            forms.push_back(core::base64url(span).substr(first, end - first));
            out.spelled.push_back(wrapped_spelling(standard));
        }
    }
    // Longest first, so no shorter form takes part of a longer one; equal forms side by side.
    std::ranges::sort(forms,
                      [](auto const& a, auto const& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return out;
}

std::string redact(std::string_view text, HiddenForms const& forms)
{
    std::string out(text);
    for (auto const& form : forms.exact)
    {
        replace_all(out, form, Hidden);
    }
    if (!forms.spelled.empty())
    {
        auto current = icu::UnicodeString::fromUTF8(icu::StringPiece(out.data(), static_cast<int32_t>(out.size())));
        for (auto const& spelling : forms.spelled)
        {
            current = replace_matches(current, *compile(spelling));
        }
        out.clear();
        current.toUTF8String(out);
    }
    for (auto const scan : Scans)
    {
        out = hide_scanned(out, scan);
    }
    return out;
}

} // namespace tillgrove::window
