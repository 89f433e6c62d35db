#include "window/key_patterns.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "window/redaction.h"

namespace tillgrove::window
{

namespace
{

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
        out.append(HiddenMark);
        done = match->second;
        // An empty match can't occur: each pattern takes at least its prefix.
    }
    out.append(text.substr(done));
    return out;
}
} // namespace

std::string hide_key_patterns(std::string_view text)
{
    std::string out(text);
    for (auto const scan : Scans)
    {
        out = hide_scanned(out, scan);
    }
    return out;
}

} // namespace tillgrove::window
