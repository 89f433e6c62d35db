/*
 * Tests removal of an installed program laid out under a prefix by install_into: a version folder,
 * a link in lib that points into it, a link in bin that points through that one, a launcher and
 * icons. Removal gives no value, and touches nothing, for a path that is not the install's program
 * link. When it does remove, the install's files and links go, along with the folders it made once
 * they are empty, while other files, what links point to, and a bin command that is not the
 * install's link all stay. A removal of an install that is already gone still succeeds.
 */
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/installation.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

// The launcher's path below the prefix, shared by install_into and the checks.
constexpr auto Launcher = "share/applications/com.fennawick.tillgrove.desktop.desktop";

// What the install puts under `prefix`, with one update's version folder and the link in front of it.
void install_into(test::Sandbox const& sandbox, std::string const& prefix)
{
    sandbox.write(prefix + "/lib/tillgrove/tillgrove-versions/0.3.0-ab12/tillgrove", "new");
    sandbox.write(prefix + "/lib/tillgrove/tillgrove-versions/0.3.0-ab12/tillgrove-shell.so", "module");
    sandbox.write(prefix + "/lib/tillgrove/tillgrove-shell.so", "module");
    // Both links are relative: lib/tillgrove/tillgrove resolves inside its own folder to the
    // version's program, and bin/tillgrove reaches the program through that link.
    fs::create_symlink("tillgrove-versions/0.3.0-ab12/tillgrove", sandbox.path(prefix + "/lib/tillgrove/tillgrove"));
    fs::create_directories(sandbox.path(prefix + "/bin"));
    fs::create_symlink("../lib/tillgrove/tillgrove", sandbox.path(prefix + "/bin/tillgrove"));
    sandbox.write(prefix + "/" + Launcher, "[Desktop Entry]\n");
    sandbox.write(prefix + "/share/icons/hicolor/48x48/apps/tillgrove.png", "png");
    sandbox.write(prefix + "/share/icons/hicolor/scalable/apps/tillgrove.svg", "svg");
}

TEST(InstalledProgram, OnlyAnInstalledProgramIsRemoved)
{
    struct Row
    {
        char const* name;
        char const* program;
        bool relative; // else in the sandbox's prefix
    };
    // Each row names a program path that the removal must refuse: the wrong folder, the wrong
    // name, or the right shape given as a relative path.
    std::array<Row, 4> const rows{{
        {"a build folder", "build/tillgrove", false},
        {"another program's folder", "lib/other/tillgrove", false},
        {"another name", "lib/tillgrove/tg", false},
        {"a relative path", "lib/tillgrove/tillgrove", true},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        install_into(sandbox, "p");
        auto program = fs::path(row.program);
        // The absolute rows make a real file at the path, so the refusal cannot come from the file
        // being missing.
        if (!row.relative)
        {
            sandbox.write(std::string("p/") + row.program, "program");
            program = sandbox.path(std::string("p/") + row.program);
        }
        EXPECT_FALSE(remove_installed_program(program).has_value()) << row.name;
        // A refusal leaves the install as it was: the command link, the module and the launcher
        // folder are all still there.
        for (std::string const kept : {"p/bin/tillgrove", "p/lib/tillgrove/tillgrove-shell.so", "p/share/applications"})
        {
            EXPECT_TRUE(fs::exists(sandbox.path(kept))) << row.name << ": " << kept;
        }
        EXPECT_TRUE(fs::exists(sandbox.path(std::string("p/") + Launcher))) << row.name;
    }
}

TEST(InstalledProgram, TheInstallGoesAndWhatOthersPutThereStays)
{
    test::Sandbox sandbox;
    install_into(sandbox, "p");
    // Another program's icon and a file of the user's beside the program; a version folder that links
    // out of the install.
    sandbox.write("p/share/icons/hicolor/48x48/apps/other.png", "png");
    sandbox.write("p/lib/tillgrove/notes.txt", "mine");
    sandbox.write("outside/keep", "kept");
    // A link in the version folder points outside the install; removing the version folder takes
    // the link but not outside/keep.
    fs::create_symlink(sandbox.path("outside"), sandbox.path("p/lib/tillgrove/tillgrove-versions/0.3.0-ab12/link"));

    auto removed = remove_installed_program(sandbox.path("p/lib/tillgrove/tillgrove"));
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    for (auto const* gone : {"p/bin/tillgrove",
                             "p/lib/tillgrove/tillgrove",
                             "p/lib/tillgrove/tillgrove-shell.so",
                             "p/lib/tillgrove/tillgrove-versions",
                             "p/share/applications/com.fennawick.tillgrove.desktop.desktop",
                             "p/share/icons/hicolor/48x48/apps/tillgrove.png",
                             "p/share/icons/hicolor/scalable/apps/tillgrove.svg"})
    {
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.path(gone)))) << gone;
    }
    EXPECT_EQ(sandbox.read("p/lib/tillgrove/notes.txt"), "mine");
    EXPECT_EQ(sandbox.read("p/share/icons/hicolor/48x48/apps/other.png"), "png");
    EXPECT_EQ(sandbox.read("outside/keep"), "kept");
    // The folders the install made go where nothing else is left in them.
    for (auto const* gone : {"p/bin", "p/share/applications", "p/share/icons/hicolor/scalable"})
    {
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.path(gone)))) << gone;
    }

    // Once nothing else is in it, the program's folder goes too, with every folder the install made
    // but the prefix; a second removal finds nothing to do.
    fs::remove(sandbox.path("p/lib/tillgrove/notes.txt"));
    fs::remove(sandbox.path("p/share/icons/hicolor/48x48/apps/other.png"));
    // The first removal took the install's files, so it is laid out again; now nothing but the
    // install is left under p.
    install_into(sandbox, "p");
    EXPECT_TRUE(remove_installed_program(sandbox.path("p/lib/tillgrove/tillgrove")).value_or(base::fail("none")));
    EXPECT_TRUE(fs::is_directory(sandbox.path("p")));
    // Everything the install made is gone, but the prefix itself stays, as an empty folder.
    EXPECT_TRUE(fs::is_empty(sandbox.path("p")));
    // With nothing left to remove, a second removal still reports success.
    EXPECT_TRUE(remove_installed_program(sandbox.path("p/lib/tillgrove/tillgrove")).value_or(base::fail("none")));
}

TEST(InstalledProgram, ACommandThatIsNotTheInstallsLinkStays)
{
    test::Sandbox sandbox;
    install_into(sandbox, "p");
    fs::remove(sandbox.path("p/bin/tillgrove"));
    // The command in bin now points to an unrelated program, so it is not the install's link and
    // the removal must leave it alone.
    fs::create_symlink("/usr/bin/true", sandbox.path("p/bin/tillgrove"));
    EXPECT_TRUE(remove_installed_program(sandbox.path("p/lib/tillgrove/tillgrove")).value_or(base::fail("none")));
    EXPECT_EQ(fs::read_symlink(sandbox.path("p/bin/tillgrove")), "/usr/bin/true");
}

} // namespace
} // namespace tillgrove::platform
