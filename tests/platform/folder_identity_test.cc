// Which folder stands at a path: the same one renamed or filled, another one made in its place.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/folder_identity.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

// Gives the folder's identity, or nullopt when the path holds no folder; a lookup that fails
// outright records a test failure and also yields nullopt, so callers compare only optionals.
std::optional<FolderIdentity> seen(fs::path const& path)
{
    auto identity = folder_identity(path);
    EXPECT_TRUE(identity.has_value()) << path << ": " << (identity ? "" : identity.error().message);
    return identity.value_or(std::nullopt);
}

TEST(FolderIdentity, TheSameFolderFilledOrRenamedAndAnotherInItsPlace)
{
    test::Sandbox box;
    auto const folder = box.path("data");
    fs::create_directory(folder);
    // Every later check compares against this first identity, taken while the folder is still
    // empty.
    auto const first = seen(folder);
    ASSERT_TRUE(first);

    std::ofstream(folder / "state.json") << "{}";
    fs::create_directory(folder / "engine");
    EXPECT_EQ(seen(folder), first) << "filled";

    // The identity moves with the folder: after the rename the old path shows none and the new
    // path shows the first one.
    fs::rename(folder, box.path("data.aside"));
    EXPECT_EQ(seen(folder), std::nullopt) << "moved aside";
    EXPECT_EQ(seen(box.path("data.aside")), first) << "where it was moved";

    // ext4 gives a folder made right after a deletion the number the deleted one had.
    fs::remove_all(box.path("data.aside"));
    fs::create_directory(folder);
    auto const second = seen(folder);
    ASSERT_TRUE(second);
    // The two folders may share that inode number, so this only passes if the identity tells them
    // apart by something more.
    EXPECT_NE(second, first) << "made again after a deletion";
}

TEST(FolderIdentity, NoFolderThere)
{
    test::Sandbox box;
    box.write("file", "x");
    fs::create_directory_symlink(box.path("missing"), box.path("dangling"));
    fs::create_directory(box.path("real"));
    fs::create_directory_symlink(box.path("real"), box.path("link"));
    struct Row
    {
        char const* name;
        fs::path path;
    };
    // None of these paths leads to a folder, including a link whose target was never made.
    for (auto const& row : {Row{"nothing", box.path("missing")},
                            Row{"a file", box.path("file")},
                            Row{"a path through a file", box.path("file") / "inside"},
                            Row{"a link to nothing", box.path("dangling")}})
    {
        EXPECT_EQ(seen(row.path), std::nullopt) << row.name;
    }
    // A link is followed to its target, so both paths give the identity of the same folder.
    EXPECT_EQ(seen(box.path("link")), seen(box.path("real"))) << "a link is followed";
}

} // namespace
} // namespace tillgrove::platform
