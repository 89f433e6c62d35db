// The exact-form automaton against a plain search: at every byte of a text, the longest string of the
// set that ends there and the longest end of the text read that begins one.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "window/form_automaton.h"

namespace tillgrove::window
{
namespace
{

// The length of the longest string of `set` that `read` ends with; 0 when none.
std::uint32_t longest_ending(std::vector<std::string> const& set, std::string_view read)
{
    std::size_t out = 0;
    for (auto const& s : set)
    {
        if (read.ends_with(s))
        {
            out = std::max(out, s.size());
        }
    }
    return static_cast<std::uint32_t>(out);
}

// The length of the longest end of `read` that begins a string of `set`.
std::uint32_t longest_beginning(std::vector<std::string> const& set, std::string_view read)
{
    for (auto length = read.size(); length > 0; --length)
    {
        auto const end = read.substr(read.size() - length);
        if (std::ranges::any_of(set, [&](auto const& s) { return s.starts_with(end); }))
        {
            return static_cast<std::uint32_t>(length);
        }
    }
    return 0;
}

// Sets drawn from three letters overlap in every way (one inside another, one's end another's start,
// repeats), so a wrong failure link shows within a few texts.
TEST(FormAutomaton, FindsWhatAPlainSearchFinds)
{
    std::mt19937 random(71);
    std::uniform_int_distribution<int> letter(0, 2);
    std::uniform_int_distribution<int> count(1, 6);
    std::uniform_int_distribution<int> size(1, 7);
    auto word = [&](int n)
    {
        std::string out;
        for (int i = 0; i < n; ++i)
        {
            out += static_cast<char>('a' + letter(random));
        }
        return out;
    };
    for (int round = 0; round < 2000; ++round)
    {
        std::vector<std::string> set;
        for (int n = count(random); n > 0; --n)
        {
            set.push_back(word(size(random)));
        }
        FormAutomaton const automaton(set);
        auto const text = word(40);
        std::uint32_t at = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            at = automaton.step(at, static_cast<unsigned char>(text[i]));
            auto const read = std::string_view(text).substr(0, i + 1);
            ASSERT_EQ(automaton.longest(at), longest_ending(set, read)) << testing::PrintToString(set) << " " << read;
            ASSERT_EQ(automaton.depth(at), longest_beginning(set, read)) << testing::PrintToString(set) << " " << read;
        }
    }
}

} // namespace
} // namespace tillgrove::window
