#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

TEST(Folders, LocalDataFollowsXdgThenHome)
{
    test::ScopedEnv home("HOME", "/home/someone");
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(local_data_folder(), std::filesystem::path("/data/xdg"));
    }
    {
        // A relative XDG value is invalid by the base-directory rules and is ignored.
        test::ScopedEnv xdg("XDG_DATA_HOME", "relative");
        EXPECT_EQ(local_data_folder(), std::filesystem::path("/home/someone/.local/share"));
    }
    EXPECT_EQ(profile_folder(), std::filesystem::path("/home/someone"));
}

} // namespace
} // namespace tillgrove::platform
