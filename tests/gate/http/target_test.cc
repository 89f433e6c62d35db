/*
 * Checks percent_decode and form_decode against one table, where each row gives a text and what
 * each decoder must make of it. The rows show that a plus becomes a space only in form decoding,
 * that decoding runs once, and that escapes that are short or not hexadecimal stay as written.
 */
#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "gate/http/target.h"

namespace tillgrove::gate
{
namespace
{

TEST(Target, PercentAndFormDecoding)
{
    struct Row
    {
        char const* name;
        std::string_view text;
        std::string_view percent;
        std::string_view form;
    };
    auto const rows = std::array{
        Row{"escapes of either case", "%41%6a", "Aj", "Aj"},
        Row{"plus", "a+b", "a+b", "a b"},
        Row{"an escaped plus stays a plus", "%2B", "+", "+"},
        Row{"an escaped percent is not decoded again", "%2541", "%41", "%41"},
        Row{"a short escape at the end", "a%4", "a%4", "a%4"},
        Row{"a lone percent", "%", "%", "%"},
        Row{"not hexadecimal", "%zz%4g", "%zz%4g", "%zz%4g"},
        Row{"a byte past ASCII", "%FF", "\xff", "\xff"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(percent_decode(row.text), row.percent) << row.name;
        EXPECT_EQ(form_decode(row.text), row.form) << row.name;
    }
}

} // namespace
} // namespace tillgrove::gate
