#include "window/redaction.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "core/crypto.h"
#include "core/utf8.h"
#include "window/form_automaton.h"
#include "window/key_patterns.h"
#include "window/value_spellings.h"

namespace tillgrove::window
{

namespace
{

// A stretch [begin, end) of bytes to hide.
using Span = std::pair<std::size_t, std::size_t>;

std::unique_ptr<icu::RegexPattern> compile(std::string const& text)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
    // The spellings are built from escaped characters (value_spellings.cc): one that does not compile is
    // a bug there.
    if (U_FAILURE(status) || !pattern)
    {
        std::fprintf(stderr, "bug: redaction pattern %s does not compile: %s\n", text.c_str(), u_errorName(status));
        std::abort();
    }
    return pattern;
}

// The text with every match of `pattern` replaced by HiddenMark; unchanged when the matcher fails.
icu::UnicodeString replace_matches(icu::UnicodeString const& text, icu::RegexPattern const& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher)
    {
        return text;
    }
    auto replaced = matcher->replaceAll(
        icu::UnicodeString::fromUTF8(icu::StringPiece(HiddenMark.data(), static_cast<int32_t>(HiddenMark.size()))),
        status);
    return U_SUCCESS(status) ? replaced : text;
}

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

    // The text with each stretch replaced by HiddenMark.
    [[nodiscard]] std::string hide_in(std::string_view text) const
    {
        std::string out;
        out.reserve(text.size());
        std::size_t done = 0;
        for (auto const& [begin, end] : spans_)
        {
            out.append(text.substr(done, begin - done));
            out.append(HiddenMark);
            done = end;
        }
        out.append(text.substr(done));
        return out;
    }

  private:
    std::vector<Span> spans_;
};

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
    FormAutomaton exact;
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
    out.index = std::make_shared<FormIndex const>(
        FormIndex{FormAutomaton(forms), forms.empty() ? 0 : forms.front().size(), std::move(spelled)});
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
    return hide_key_patterns(out);
}

std::string hide_cut_form_end(std::string_view bytes, HiddenForms const& forms)
{
    if (!forms.index || forms.index->exact.empty())
    {
        return std::string(bytes);
    }
    auto const& index = *forms.index;
    // No form is longer than this, so neither are its starts.
    auto const reach = std::min(bytes.size(), index.longest_exact);
    std::uint32_t at = 0;
    for (auto i = bytes.size() - reach; i < bytes.size(); ++i)
    {
        at = index.exact.step(at, static_cast<unsigned char>(bytes[i]));
    }
    // A start shorter than the shortest value hidden is as likely a word that happens to begin a form.
    auto const length = index.exact.depth(at);
    if (length < ShortestHiddenValue)
    {
        return std::string(bytes);
    }
    std::string out(bytes.substr(0, bytes.size() - length));
    out.append(HiddenMark);
    return out;
}

} // namespace tillgrove::window
