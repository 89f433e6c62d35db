#include "window/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "core/crypto.h"
#include "core/utf8.h"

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

// A pattern for `value` with each of its characters as it is, its UTF-8 bytes percent-encoded once or
// twice or quoted-printable ("%XX", "%25XX", "=XX", hex digits in either case), a space also as "+",
// escaped as JSON writes it ("\u" with its UTF-16 units, or a backslash before a quote, backslash or
// slash), or as an HTML character reference (decimal, hexadecimal in either case, or named), in any mix,
// with a quoted-printable soft line break ("=" and a line break) allowed between any two.
std::string escaped_spelling(std::string const& value)
{
    std::string pattern;
    auto const text = icu::UnicodeString::fromUTF8(value);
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

// A set of byte strings as a trie with failure links (Aho-Corasick): one pass over a text finds, at each
// byte, the longest string of the set that ends there, each byte costing a bounded number of steps on
// average whatever the number of strings.
class Automaton
{
  public:
    explicit Automaton(std::vector<std::string> const& strings)
    {
        nodes_.emplace_back();
        for (auto const& text : strings)
        {
            std::uint32_t at = 0;
            for (auto const byte : text)
            {
                auto const c = static_cast<unsigned char>(byte);
                auto next = child(at, c);
                if (next == 0)
                {
                    next = static_cast<std::uint32_t>(nodes_.size());
                    Node node;
                    node.depth = nodes_[at].depth + 1;
                    nodes_.push_back(std::move(node));
                    nodes_[at].edges.emplace_back(c, next);
                }
                at = next;
            }
            nodes_[at].longest = nodes_[at].depth;
        }
        for (auto const& [c, next] : nodes_[0].edges)
        {
            root_[c] = next;
        }
        // Breadth first, so each node's failure link (the longest proper suffix that is in the trie) is
        // known before its children's.
        std::vector<std::uint32_t> queue;
        for (auto const& [c, next] : nodes_[0].edges)
        {
            queue.push_back(next);
        }
        for (std::size_t i = 0; i < queue.size(); ++i)
        {
            auto const at = queue[i];
            for (auto const& [c, next] : nodes_[at].edges)
            {
                auto const fail = at == 0 ? 0 : step(nodes_[at].fail, c);
                nodes_[next].fail = fail == next ? 0 : fail;
                if (nodes_[next].longest == 0)
                {
                    nodes_[next].longest = nodes_[nodes_[next].fail].longest;
                }
                queue.push_back(next);
            }
        }
    }

    [[nodiscard]] bool empty() const { return nodes_.size() == 1; }

    // The state after `c` from `at`: the longest suffix of what was read that begins a string of the set.
    [[nodiscard]] std::uint32_t step(std::uint32_t at, unsigned char c) const
    {
        for (;;)
        {
            if (at == 0)
            {
                return root_[c];
            }
            if (auto const next = child(at, c); next != 0)
            {
                return next;
            }
            at = nodes_[at].fail;
        }
    }

    // The length of the longest string of the set that ends where `at` was reached; 0 when none does.
    [[nodiscard]] std::uint32_t longest(std::uint32_t at) const { return nodes_[at].longest; }

    // How many bytes read last lead to `at`: the longest end of the text read that begins a string.
    [[nodiscard]] std::uint32_t depth(std::uint32_t at) const { return nodes_[at].depth; }

  private:
    struct Node
    {
        std::vector<std::pair<unsigned char, std::uint32_t>> edges;
        std::uint32_t fail = 0;
        std::uint32_t longest = 0;
        std::uint32_t depth = 0;
    };

    [[nodiscard]] std::uint32_t child(std::uint32_t at, unsigned char c) const
    {
        for (auto const& [edge, next] : nodes_[at].edges)
        {
            if (edge == c)
            {
                return next;
            }
        }
        return 0;
    }

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_{};
};

// Stretches to hide, kept apart and in order while more are added in the order of their ends: one that
// overlaps those before it takes them in.
class Stretches
{
  public:
    void add(Span span)
    {
        while (!spans_.empty() && spans_.back().second > span.first)
        {
            span.first = std::min(span.first, spans_.back().first);
            span.second = std::max(span.second, spans_.back().second);
            spans_.pop_back();
        }
        spans_.push_back(span);
    }

    // The text with each stretch replaced by Hidden.
    [[nodiscard]] std::string hide_in(std::string_view text) const
    {
        std::string out;
        out.reserve(text.size());
        std::size_t done = 0;
        for (auto const& [begin, end] : spans_)
        {
            out.append(text.substr(done, begin - done));
            out.append(Hidden);
            done = end;
        }
        out.append(text.substr(done));
        return out;
    }

  private:
    std::vector<Span> spans_;
};

std::vector<std::string> reversed(std::vector<std::string> strings)
{
    for (auto& text : strings)
    {
        std::ranges::reverse(text);
    }
    return strings;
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

// RFC 4648 base32 without padding, upper case.
std::string base32(std::string_view bytes)
{
    constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    unsigned bits = 0;
    for (auto const byte : bytes)
    {
        buffer = ((buffer << 8) | static_cast<unsigned char>(byte)) & 0xFFFFu;
        bits += 8;
        while (bits >= 5)
        {
            bits -= 5;
            out += Alphabet[(buffer >> bits) & 31u];
        }
    }
    if (bits > 0)
    {
        out += Alphabet[(buffer << (5 - bits)) & 31u];
    }
    return out;
}

// The value's UTF-16LE bytes as a log written in UTF-16LE reads once made valid UTF-8 (the zero bytes of
// ASCII characters stay, other bytes may become U+FFFD).
std::string utf16le_as_read(std::string const& value)
{
    auto const text = icu::UnicodeString::fromUTF8(value);
    std::string bytes;
    for (int32_t i = 0; i < text.length(); ++i)
    {
        auto const unit = static_cast<unsigned>(text.charAt(i));
        bytes += static_cast<char>(unit & 0xFFu);
        bytes += static_cast<char>(unit >> 8);
    }
    return core::lossy_utf8(bytes);
}

} // namespace

struct FormIndex
{
    Automaton exact;
    // The exact forms read backwards, to find the end of one where a text begins.
    Automaton exact_reversed;
    std::size_t longest_exact = 0;
    std::vector<std::unique_ptr<icu::RegexPattern>> spelled;
};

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
        forms.push_back(utf16le_as_read(value));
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
        // The same for base32's five bits a character, over the five byte alignments.
        for (std::size_t shift = 0; shift < 5; ++shift)
        {
            auto const first = (8 * shift + 4) / 5;
            auto const end = 8 * (shift + value.size()) / 5;
            auto const encoded = base32(std::string(shift, '\0') + value).substr(first, end - first);
            forms.push_back(encoded);
            forms.push_back(ascii_case(encoded, false));
        }
    }
    // Longest first; equal forms once.
    std::ranges::sort(forms,
                      [](auto const& a, auto const& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    std::vector<std::unique_ptr<icu::RegexPattern>> spelled;
    for (auto const& spelling : out.spelled)
    {
        spelled.push_back(compile(spelling));
    }
    out.index = std::make_shared<FormIndex const>(FormIndex{
        Automaton(forms), Automaton(reversed(forms)), forms.empty() ? 0 : forms.front().size(), std::move(spelled)});
    return out;
}

std::string redact(std::string_view text, HiddenForms const& forms)
{
    if (!forms.index)
    {
        return redact(text, hidden_forms({}));
    }
    auto const& index = *forms.index;
    Stretches exact;
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        at = index.exact.step(at, static_cast<unsigned char>(text[i]));
        if (auto const length = index.exact.longest(at); length > 0)
        {
            exact.add(Span{i + 1 - length, i + 1});
        }
    }
    auto out = exact.hide_in(text);
    if (!index.spelled.empty())
    {
        auto current = icu::UnicodeString::fromUTF8(icu::StringPiece(out.data(), static_cast<int32_t>(out.size())));
        for (auto const& spelling : index.spelled)
        {
            current = replace_matches(current, *spelling);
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

std::string hide_cut_forms(std::string_view bytes, HiddenForms const& forms, bool cut_before)
{
    if (!forms.index || forms.index->exact.empty())
    {
        return std::string(bytes);
    }
    auto const& index = *forms.index;
    // No form is longer than this, so neither are its ends.
    auto const reach = std::min(bytes.size(), index.longest_exact);
    Stretches cut;
    if (cut_before)
    {
        // Read backwards from `reach`, the state names the longest start of the text that ends a form.
        std::uint32_t at = 0;
        for (auto i = reach; i > 0; --i)
        {
            at = index.exact_reversed.step(at, static_cast<unsigned char>(bytes[i - 1]));
        }
        if (auto const length = index.exact_reversed.depth(at); length > 0)
        {
            cut.add(Span{0, length});
        }
    }
    std::uint32_t at = 0;
    for (auto i = bytes.size() - reach; i < bytes.size(); ++i)
    {
        at = index.exact.step(at, static_cast<unsigned char>(bytes[i]));
    }
    if (auto const length = index.exact.depth(at); length > 0)
    {
        cut.add(Span{bytes.size() - length, bytes.size()});
    }
    return cut.hide_in(bytes);
}

} // namespace tillgrove::window
