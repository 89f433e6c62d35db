// Which pending pairing requests a pass of the pairing watch announces.
#include <gtest/gtest.h>

#include "window/pairing_watch.h"

namespace tillgrove::window
{
namespace
{

TEST(PairingWatch, EachPendingRequestIsAnnouncedOnceWhileItStaysPending)
{
    struct Pass
    {
        char const* name;
        std::vector<std::string> pending;
        std::vector<std::size_t> announced_now;
    };
    std::vector<Pass> const passes = {
        {"nothing pending", {}, {}},
        {"two phones in the same second, in the gate's order", {"b", "a"}, {0, 1}},
        {"the same requests again", {"b", "a"}, {}},
        {"one answered, a new one behind it", {"a", "c"}, {1}},
        {"a gate that restarted holds none", {}, {}},
        {"an id seen before but gone since is new again", {"a"}, {0}},
        {"an id listed twice is announced once", {"d", "d"}, {0}},
    };
    std::set<std::string> announced;
    for (auto const& pass : passes)
    {
        EXPECT_EQ(take_new_requests(announced, pass.pending), pass.announced_now) << pass.name;
        EXPECT_EQ(announced, std::set<std::string>(pass.pending.begin(), pass.pending.end())) << pass.name;
    }
}

} // namespace
} // namespace tillgrove::window
