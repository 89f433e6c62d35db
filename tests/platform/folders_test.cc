/*
 * Tests that the data, profile and runtime folders are taken from the environment, each case set
 * up by scoped overrides of HOME and the XDG variables. The data folder takes an absolute
 * XDG_DATA_HOME and otherwise falls back to HOME's .local/share; the runtime folder exists only
 * for an absolute, non-empty XDG_RUNTIME_DIR.
 */
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

TEST(Folders, LocalDataFollowsXdgThenHome)
{
    // HOME is fixed for the whole test, so both the fallback and profile_folder have a known
    // value.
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

TEST(Folders, TheRuntimeFolderIsTheSessionsOwnAbsoluteOne)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> value;
        std::optional<std::filesystem::path> expected;
    };
    std::array const rows{
        Row{"set", "/run/user/1000", std::filesystem::path("/run/user/1000")},
        Row{"unset", std::nullopt, std::nullopt},
        Row{"empty", "", std::nullopt},
        Row{"relative", "run/user/1000", std::nullopt},
    };
    // An empty value gives no folder, exactly like an unset one, and so does a relative path.
    for (auto const& row : rows)
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", row.value);
        EXPECT_EQ(runtime_folder(), row.expected) << row.name;
    }
}

} // namespace
} // namespace tillgrove::platform
