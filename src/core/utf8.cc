/*
 * Checks, repairs, cuts and splits UTF-8 text. sequence_at measures one sequence against the
 * well-formed byte ranges of the Unicode standard and serves both is_valid_utf8 and lossy_utf8.
 * first_scalars trusts its input and just counts lead bytes. The white-space functions decode with
 * ICU's U8 macros and test each code point with u_isUWhiteSpace.
 */
#include "core/utf8.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.h"

namespace tillgrove::core
{

namespace
{

// Length of the valid sequence starting at `i`, or the length of its maximal invalid subpart
// (at least 1) with `valid` false.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid)
{
    auto byte = [&](std::size_t k)
    {
        return static_cast<unsigned char>(s[k]);
    };
    unsigned char const lead = byte(i);
    valid = false;
    if (lead < 0x80)
    {
        valid = true;
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        need = 1;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        need = 2;
        // The narrowed second-byte ranges refuse overlong forms after E0 and surrogates after ED.
        // After F0 and F4 they refuse overlong forms and code points past U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
    {
        return 1;
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k)
    {
        if (i + taken >= s.size())
        {
            return taken;
        }
        unsigned char const c = byte(i + taken);
        // Only the first continuation byte has a narrowed range. A byte out of range, or the
        // text's end, closes the invalid subpart at the bytes taken so far. Example: E0 80 returns
        // 1 here, so E0 and then 80 each count as one invalid byte.
        unsigned char const lo = k == 0 ? low : 0x80;
        unsigned char const hi = k == 0 ? high : 0xBF;
        if (c < lo || c > hi)
        {
            return taken;
        }
        ++taken;
    }
    valid = true;
    return taken;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    bool valid = true;
    // sequence_at runs in the increment, so its verdict is checked at the top of the next pass.
    // The return after the loop catches an invalid last sequence. Empty text is valid.
    for (std::size_t i = 0; i < text.size(); i += sequence_at(text, i, valid))
    {
        if (!valid)
        {
            return false;
        }
    }
    return valid;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Valid bytes are copied a run at a time.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < bytes.size())
    {
        bool valid = false;
        auto const n = sequence_at(bytes, i, valid);
        if (!valid)
        {
            out.append(bytes.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            // Example: "a", C3, "(" flushes "a", adds U+FFFD for the lone C3 and restarts the run
            // at "(".
            run = i + n;
        }
        i += n;
    }
    out.append(bytes.substr(run));
    return out;
}

std::string first_scalars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < count && i < text.size(); ++seen)
    {
        // Each step takes one lead byte and then every continuation byte after it. Example: "é!"
        // with count 1 stops at byte 2, giving "é".
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        {
            ++i;
        }
    }
    return std::string(text.substr(0, i));
}

std::string_view trim_white_space(std::string_view text)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length)
    {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence, which ends the trim so
        // those bytes are kept.
        if (c < 0 || !u_isUWhiteSpace(c))
        {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin)
    {
        std::int32_t previous = end;
        UChar32 c = 0;
        // U8_PREV never steps back before `begin`, so the two trims can't cross.
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
        {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string> split_white_space(std::string_view text)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::vector<std::string> words;
    std::int32_t word = 0;
    std::int32_t i = 0;
    while (i < length)
    {
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c))
        {
            // A word is emitted only when its start lies before this character, so runs of white
            // space give no empty words. Example: " a  b" gives "a" and "b".
            if (start > word)
            {
                words.emplace_back(text.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(start - word)));
            }
            word = i;
        }
    }
    if (length > word)
    {
        words.emplace_back(text.substr(static_cast<std::size_t>(word)));
    }
    return words;
}

} // namespace tillgrove::core
