/*
 * Tests the UTF-8 helpers: lossy decoding, cutting to a number of scalars, and trimming and
 * splitting at Unicode white space. Each table row names its case so a failure points to it, and
 * invalid bytes are expected to pass through the trim and split helpers as ordinary text.
 */
#include <array>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace tillgrove::core
{
namespace
{

// count copies of the three-byte replacement sequence that lossy_utf8 writes for each invalid
// subpart; fffd(3) is nine bytes.
std::string fffd(int count = 1)
{
    std::string out;
    for (int i = 0; i < count; ++i)
    {
        out += "\xEF\xBF\xBD";
    }
    return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart)
{
    struct Row
    {
        char const* name;
        std::string_view bytes;
        std::string expected;
    };
    // Truncated sequences become one replacement for the whole cut sequence, while overlong forms,
    // surrogates and values past the top each give one replacement per byte.
    std::array const rows = {
        Row{"valid text is kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Row{"a lone continuation byte",
            "a\x80"
            "b",
            "a" + fffd() + "b"},
        Row{"a truncated three-byte sequence is one replacement",
            "\xE2\x82"
            "b",
            fffd() + "b"},
        Row{"a truncated sequence at the end", "a\xF0\x9F\x98", "a" + fffd()},
        Row{"an overlong form is one replacement per byte", "\xC0\xAF", fffd(2)},
        Row{"a surrogate", "\xED\xA0\x80", fffd(3)},
        Row{"past U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
        Row{"a byte that never starts a sequence", "\xFF", fffd()},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(lossy_utf8(row.bytes), row.expected) << row.name;
    }
}

TEST(Utf8, FirstScalarsNeverCutsASequence)
{
    EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    // The count is in scalars, not bytes: one four-byte scalar is kept whole.
    EXPECT_EQ(first_scalars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    // A count larger than the text gives the text unchanged, and zero gives an empty string.
    EXPECT_EQ(first_scalars("abc", 10), "abc");
    EXPECT_EQ(first_scalars("abc", 0), "");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    struct Row
    {
        char const* name;
        std::string_view text;
        std::string_view trimmed;
    };
    std::array const rows = {
        Row{"ASCII blanks and line breaks", " \t\r\n a b \v\f", "a b"},
        Row{"no-break, em and ideographic spaces", "\u00a0\u2003a\u3000", "a"},
        Row{"line and paragraph separators, next line", "\u2028\u0085a\u2029", "a"},
        Row{"zero-width space is no white space", "\u200ba\u200b", "\u200ba\u200b"},
        Row{"nothing but blanks", " \u202f\u205f ", ""},
        Row{"invalid bytes are text", "\xff a \xff", "\xff a \xff"},
        Row{"empty", "", ""},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(trim_white_space(row.text), row.trimmed) << row.name;
    }
    // Mixed ASCII and non-ASCII white space on both sides is trimmed down to the word.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 v1 \t\n\xC2\x85"), "v1");
}

TEST(Utf8, SplitsAtRunsOfUnicodeWhiteSpace)
{
    struct Row
    {
        char const* name;
        std::string_view text;
        std::vector<std::string> words;
    };
    std::array const rows = {
        Row{"blanks, a tab and a line separator", "a \t b\u2028c  ", {"a", "b", "c"}},
        Row{"white space at both ends", "\u3000 v1 \u0085", {"v1"}},
        Row{"nothing but white space", " \n\u00a0", {}},
        Row{"empty", "", {}},
        Row{"invalid bytes are text", "\xff a\xff", {"\xff", "a\xff"}},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(split_white_space(row.text), row.words) << row.name;
    }
}

} // namespace
} // namespace tillgrove::core
