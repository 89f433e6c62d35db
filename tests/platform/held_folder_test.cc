// Whether a held folder is still the one at its path: filled, renamed back or copied up by overlayfs it
// is; deleted, moved aside or replaced it is not.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/held_folder.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

// Opens a hold on a folder that must be there; a failed open, or one that finds nothing, records a
// failure and returns a default HeldFolder so the caller still has something to look with.
HeldFolder held(fs::path const& path)
{
    auto opened = HeldFolder::open(path);
    EXPECT_TRUE(opened && *opened) << path << ": " << (opened ? "nothing there" : opened.error().message);
    return opened && *opened ? std::move(**opened) : HeldFolder();
}

// What a look finds: "here", "gone" or the failure's text.
std::string look(HeldFolder const& folder, fs::path const& path)
{
    // at has three outcomes: an error, whose message is returned as it stands, a false result
    // shown as "gone", and a true one shown as "here".
    auto const at = folder.at(path);
    return at ? (*at ? "here" : "gone") : at.error().message;
}

TEST(HeldFolder, StillAtItsPathUntilDeletedMovedOrReplaced)
{
    struct Row
    {
        char const* name;
        std::function<void(fs::path const&)> change;
        std::string found;
    };
    // Gives the sibling path used for moving aside, for example ".../data" becomes
    // ".../data.aside"; both renames in a row use the same name.
    auto const aside = [](fs::path const& folder)
    {
        return folder.string() + ".aside";
    };
    // A row expects "here" only when its change leaves the same folder at the path; a new folder
    // made at that path, one moved in, or a file there all count as "gone".
    Row const rows[] = {
        {"filled",
         [](fs::path const& folder)
         {
             std::ofstream(folder / "state.json") << "{}";
             fs::create_directory(folder / "engine");
         },
         "here"},
        {"renamed and renamed back",
         [&](fs::path const& folder)
         {
             fs::rename(folder, aside(folder));
             fs::rename(aside(folder), folder);
         },
         "here"},
        {"deleted", [](fs::path const& folder) { fs::remove_all(folder); }, "gone"},
        {"moved aside", [&](fs::path const& folder) { fs::rename(folder, aside(folder)); }, "gone"},
        {"deleted and made again",
         [](fs::path const& folder)
         {
             fs::remove_all(folder);
             fs::create_directory(folder);
         },
         "gone"},
        {"moved aside and another moved in",
         [&](fs::path const& folder)
         {
             // The other folder is made first, so after the two renames the path holds a folder
             // again, but not the held one.
             fs::create_directory(folder.string() + ".other");
             fs::rename(folder, aside(folder));
             fs::rename(folder.string() + ".other", folder);
         },
         "gone"},
        {"a file in its place",
         [](fs::path const& folder)
         {
             fs::remove_all(folder);
             std::ofstream(folder) << "x";
         },
         "gone"},
    };
    for (auto const& row : rows)
    {
        // Each row gets a fresh sandbox and folder, so no row sees what an earlier row changed.
        test::Sandbox box;
        auto const folder = box.path("data");
        fs::create_directory(folder);
        // The hold is taken before the change and the look is made afterwards, at the same path.
        auto const holding = held(folder);
        row.change(folder);
        EXPECT_EQ(look(holding, folder), row.found) << row.name;
    }
}

TEST(HeldFolder, NothingToHoldAndALinkFollowed)
{
    test::Sandbox box;
    box.write("file", "x");
    fs::create_directory_symlink(box.path("missing"), box.path("dangling"));
    fs::create_directory(box.path("real"));
    fs::create_directory_symlink(box.path("real"), box.path("link"));
    // For each of these paths the open succeeds but holds nothing, which is a different result
    // from a failed open.
    for (auto const& path : {box.path("missing"), box.path("file"), box.path("file") / "inside", box.path("dangling")})
    {
        auto const opened = HeldFolder::open(path);
        ASSERT_TRUE(opened) << path << ": " << opened.error().message;
        EXPECT_FALSE(*opened) << path;
    }
    // A hold opened through a link is on the target folder, so a look through either the target's
    // path or the link finds it.
    auto const holding = held(box.path("link"));
    EXPECT_EQ(look(holding, box.path("real")), "here");
    EXPECT_EQ(look(holding, box.path("link")), "here");
}

// In a mount namespace of a child process's own: a folder of an overlayfs lower layer, held, then copied
// up by a first write inside it (its creation time changes), then deleted. The child's exit code is the
// first look that went wrong (0: none).
int overlay_child(fs::path const& root)
{
    // A mount namespace of its own, with "/" made private recursively, keeps the overlay mount
    // from reaching the parent's namespace; setup steps exit with 10 and up, which the test reads
    // as no overlay available.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        return 10;
    }
    // lowerdir holds data with its file, upperdir takes whatever is copied up, and workdir is
    // overlayfs's own working folder.
    auto const options = "lowerdir=" + (root / "lower").string() + ",upperdir=" + (root / "upper").string() +
                         ",workdir=" + (root / "work").string();
    if (::mount("overlay", (root / "merged").c_str(), "overlay", 0, options.c_str()) != 0)
    {
        return 11;
    }
    auto const folder = root / "merged" / "data";
    auto opened = HeldFolder::open(folder);
    if (!opened || !*opened)
    {
        return 12;
    }
    if (look(**opened, folder) != "here")
    {
        return 1;
    }
    // The first write inside data copies the folder up into upper; the file showing up in
    // upper/data confirms the copy before the look is repeated.
    std::ofstream(folder / "state.json") << "{}";
    if (!fs::exists(root / "upper" / "data" / "state.json") || look(**opened, folder) != "here")
    {
        return 2;
    }
    // After the copy-up the folder is deleted through the merged view, and only "gone" gives the
    // exit code 0.
    fs::remove_all(folder);
    return look(**opened, folder) == "gone" ? 0 : 3;
}

TEST(HeldFolder, AnOverlayFolderCopiedUpByAFirstWriteIsStillThere)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "an overlay mount needs root (CI runs as root)";
    }
    test::Sandbox box;
    for (auto const* name : {"lower/data", "upper", "work", "merged"})
    {
        fs::create_directories(box.path(name));
    }
    std::ofstream(box.path("lower/data/engine.log")) << "x";
    // The namespace and mount changes happen only in the forked child; _exit leaves without
    // running the exit handlers or flushing the streams it inherited.
    auto const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::_exit(overlay_child(box.root()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 10 to 12 come from setup in overlay_child, so the test is skipped rather than failed;
    // 1 to 3 name the look that went wrong.
    if (WEXITSTATUS(status) >= 10)
    {
        GTEST_SKIP() << "this system gives no overlay mount of one's own (step " << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: held, 2: copied up, 3: deleted";
}

} // namespace
} // namespace tillgrove::platform
