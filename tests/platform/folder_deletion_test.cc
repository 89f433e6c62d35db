// Folder deletion on real folders: everything inside goes, a link goes without what it points to. The
// mount points it leaves are tested with real mounts in the removal and uninstall tests.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/folder_deletion.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Folders, files and links of every kind npm leaves, and some it doesn't, with the user's files
// outside that the links point to.
void plant_tree(test::Sandbox const& sandbox)
{
    sandbox.write("outside/keep.txt", "mine");
    sandbox.write("folder/state.json", "{}");
    sandbox.write("folder/engine/node_modules/a/index.js", "x");
    sandbox.write("folder/engine/node_modules/a/lib/deep/more.js", "x");
    fs::create_directories(sandbox.path("folder/empty/inner"));
    fs::create_directory_symlink(sandbox.path("outside"), sandbox.path("folder/engine/node_modules/.bin"));
    fs::create_symlink(sandbox.path("outside/keep.txt"), sandbox.path("folder/linked-file"));
    fs::create_symlink(sandbox.path("nowhere"), sandbox.path("folder/dangling"));
    ASSERT_EQ(::mkfifo(sandbox.path("folder/pipe").c_str(), 0600), 0);
}

TEST(FolderDeletion, DeletesEverythingInsideAndNothingALinkPointsTo)
{
    test::Sandbox sandbox;
    plant_tree(sandbox);

    auto const deleted = delete_folder(sandbox.path("folder"));

    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(deleted->mounts_left.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.path("folder"))));
    EXPECT_EQ(sandbox.read("outside/keep.txt"), "mine");
}

TEST(FolderDeletion, WhatIsNoFolderOfItsOwnIsRefused)
{
    struct Row
    {
        char const* name;
        std::function<void(test::Sandbox const&)> plant;
        std::string error;
        bool not_found;
    };
    std::array<Row, 3> const rows{{
        {"a missing folder", [](test::Sandbox const&) {}, "No such file or directory", true},
        {"a link to a folder",
         [](test::Sandbox const& sandbox)
         { fs::create_directory_symlink(sandbox.path("outside"), sandbox.path("folder")); },
         "Not a directory",
         false},
        {"a file", [](test::Sandbox const& sandbox) { sandbox.write("folder", "x"); }, "Not a directory", false},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        sandbox.write("outside/keep.txt", "mine");
        row.plant(sandbox);

        auto const deleted = delete_folder(sandbox.path("folder"));

        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().message, row.error);
        EXPECT_EQ(deleted.error().code == base::ErrorCode::NotFound, row.not_found);
        EXPECT_EQ(sandbox.read("outside/keep.txt"), "mine");
    }
}

// Folders 256 levels below go with everything in them; a folder one level deeper is left with what it
// holds and named, and everything above and beside it goes but the folders leading to it.
TEST(FolderDeletion, AFolderTooDeepIsLeftAndNamed)
{
    struct Row
    {
        char const* name;
        int levels;
        int left; // levels of the first folder left; 0: none
    };
    std::array<Row, 3> const rows{{
        {"256 levels", 256, 0},
        {"257 levels", 257, 257},
        {"300 levels", 300, 257},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        fs::path below = "folder";
        for (int i = 0; i < row.levels; ++i)
        {
            sandbox.write((below / "beside.txt").string(), "x");
            below /= "d";
        }
        sandbox.write((below / "deepest.txt").string(), "x");

        auto const deleted = delete_folder(sandbox.path("folder"));

        ASSERT_TRUE(deleted) << deleted.error().message;
        if (row.left == 0)
        {
            EXPECT_EQ(deleted->too_deep, fs::path());
            EXPECT_FALSE(fs::exists(sandbox.path("folder")));
            continue;
        }
        fs::path left;
        for (int i = 0; i < row.left; ++i)
        {
            left /= "d";
        }
        EXPECT_EQ(deleted->too_deep, left);
        EXPECT_TRUE(fs::exists(sandbox.path((below / "deepest.txt").string())));
        EXPECT_FALSE(fs::exists(sandbox.path("folder") / left.parent_path() / "beside.txt"));
        EXPECT_FALSE(fs::exists(sandbox.path("folder/beside.txt")));
    }
}

TEST(FolderDeletion, TheDetachedDeletionDeletesTheSame)
{
    test::Sandbox sandbox;
    plant_tree(sandbox);

    ASSERT_TRUE(delete_folder_detached(sandbox.path("folder")));

    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(sandbox.path("folder"))); }, 30s));
    EXPECT_EQ(sandbox.read("outside/keep.txt"), "mine");
}

TEST(FolderDeletion, AMountPointIsFoundAtOrBelowAFolder)
{
    test::Sandbox sandbox;
    fs::create_directories(sandbox.path("folder"));
    EXPECT_TRUE(holds_mount_point("/"));
    EXPECT_TRUE(holds_mount_point("/proc"));
    EXPECT_FALSE(holds_mount_point(sandbox.path("folder")));
}

} // namespace
} // namespace tillgrove::platform
