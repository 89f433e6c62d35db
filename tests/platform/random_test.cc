#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/random.h"

namespace tillgrove::platform
{
namespace
{

TEST(Random, HexNamesHaveTwoLowerCaseDigitsAByteAndDoNotRepeat)
{
    for (std::size_t bytes : std::array<std::size_t, 3>{0, 6, 16})
    {
        auto const name = random_hex(bytes);
        EXPECT_EQ(name.size(), 2 * bytes) << bytes;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    // 48 random bits: a repeat among a thousand draws would mean the bytes are not random.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
    {
        EXPECT_TRUE(seen.insert(random_hex(6)).second) << "repeated after " << i << " draws";
    }
}

} // namespace
} // namespace tillgrove::platform
