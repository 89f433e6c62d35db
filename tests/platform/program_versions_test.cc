/*
 * Tests the versioned install scheme. install_program_version fills a staging folder through a
 * callback, checks it, and then points the program path at tillgrove-versions/<folder>/tillgrove
 * with a relative symlink. stable_program_path maps a program inside a version folder back to that
 * link's path. remove_unused_versions deletes version folders and leftover .part staging folders
 * that no running process uses and the link does not name, but leaves everything alone while
 * another holder has the .lock file. The InstallVersion fixture gives each test its own sandboxed
 * bin folder, and run_from starts a version's program so the sweep sees it in use.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/program_versions.h"
#include "support/child_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ProgramVersions, StablePath)
{
    struct Row
    {
        char const* executable;
        char const* stable;
    };
    // Only a program directly inside <folder>-versions/<version>/ maps to the folder beside
    // tillgrove-versions, and the file name is kept: tillgrove-dev maps to /opt/tg/tillgrove-dev.
    // A folder named versions, or a missing version level, leaves the path as it is.
    constexpr std::array rows{
        Row{"/opt/tg/tillgrove-versions/0.3.0-1a2b/tillgrove", "/opt/tg/tillgrove"},
        Row{"/opt/tg/tillgrove-versions/0.3.0-1a2b/tillgrove-dev", "/opt/tg/tillgrove-dev"},
        Row{"/opt/tg/tillgrove", "/opt/tg/tillgrove"},
        Row{"/opt/tg/versions/0.3.0/tillgrove", "/opt/tg/versions/0.3.0/tillgrove"},
        Row{"/opt/tillgrove-versions/tillgrove", "/opt/tillgrove-versions/tillgrove"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(stable_program_path(row.executable), fs::path(row.stable)) << row.executable;
    }
    auto running = program_path();
    ASSERT_TRUE(running) << running.error().message;
    // The test binary does not run from a version folder, so program_path gives its own name.
    EXPECT_EQ(running->filename(), "tg_platform_tests");
}

class InstallVersion : public ::testing::Test
{
  protected:
    // The bin folder must exist, because the program path and the versions folder both live in it.
    InstallVersion() { fs::create_directories(files_.path("bin")); }

    fs::path program() const { return files_.path("bin/tillgrove"); }
    fs::path versions() const { return files_.path("bin/tillgrove-versions"); }

    // Installs a version whose program is a copy of `source` and whose module holds `module`.
    base::Result<fs::path>
    install(std::string const& version, fs::path const& source = "/bin/sleep", std::string const& module = "module")
    {
        // The default source is /bin/sleep, so an installed version is a real program that tests
        // can run and that shows up as running.
        return install_program_version(program(),
                                       version,
                                       [&](fs::path const& folder) -> base::Result<void>
                                       {
                                           fs::copy_file(source, folder / "tillgrove");
                                           write_text(folder / "tillgrove-shell.so", module);
                                           return {};
                                       });
    }

    std::vector<std::string> entries() const
    {
        // Hidden entries such as .lock and .part folders are included, so tests compare the
        // folder's full contents.
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(versions()))
        {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the version's program (a copy of sleep) for a minute, once the system shows it running from
    // that folder; nothing when it can't be started.
    std::optional<test::ChildProcess> run_from(fs::path const& folder)
    {
        test::ChildProcess::Options options;
        options.argv = {(folder / "tillgrove").string(), "60"};
        auto running = test::ChildProcess::start(options);
        // EXPECT is used here because gtest's ASSERT only works in functions that return void.
        EXPECT_TRUE(running) << running.error().message;
        if (!running)
        {
            return std::nullopt;
        }
        // /proc/<pid>/exe becomes the version's file only after the exec, so the wait ensures a
        // later sweep sees that folder in use. Both sides are canonical, so links in the sandbox
        // path do not matter.
        auto const expected = fs::canonical(folder / "tillgrove");
        auto const exe = "/proc/" + std::to_string(running->pid()) + "/exe";
        EXPECT_TRUE(test::wait_until(
            [&]
            {
                std::error_code ec;
                return fs::read_symlink(exe, ec) == expected;
            },
            std::chrono::seconds(5)));
        return std::move(*running);
    }

    test::Sandbox files_;
};

TEST_F(InstallVersion, ReplacesAPlainProgramByALinkIntoANewVersion)
{
    // A plain file sits at the program path first, so the install must replace it with the link.
    files_.write("bin/tillgrove", "old program");
    auto folder = install("0.3.0");
    ASSERT_TRUE(folder) << folder.error().message;
    ASSERT_TRUE(fs::is_symlink(program()));
    EXPECT_EQ(fs::canonical(program()), fs::canonical(*folder / "tillgrove"));
    // The link is relative, naming tillgrove-versions/<folder>/tillgrove, so it still resolves if
    // the bin folder is moved.
    EXPECT_EQ(fs::read_symlink(program()), fs::path("tillgrove-versions") / folder->filename() / "tillgrove");
    EXPECT_EQ(stable_program_path(fs::canonical(program())), fs::canonical(files_.path("bin")) / "tillgrove");
    // The installed program has mode 0755 whatever the copy gave it.
    EXPECT_EQ(fs::status(*folder / "tillgrove").permissions(), fs::perms(0755));
    // The program runs through its stable path.
    EXPECT_EQ(test::shell("'" + program().string() + "' 0 && echo ran"), "ran\n");
    // Nothing else is left in the installation folder.
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(files_.path("bin")))
    {
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    // No staging folder or temporary link is left beside the program.
    EXPECT_EQ(names, (std::vector<std::string>{"tillgrove", "tillgrove-versions"}));
}

TEST_F(InstallVersion, OldVersionsGoOnlyOnceNothingRunsThem)
{
    auto first = install("0.3.0");
    ASSERT_TRUE(first) << first.error().message;
    // A process still runs the first version, as a supervisor would.
    auto running = run_from(*first);
    ASSERT_TRUE(running);
    // A staging folder left by an install that died.
    fs::create_directories(versions() / ".0.3.1-dead.part");

    auto second = install("0.4.0");
    ASSERT_TRUE(second) << second.error().message;
    // The running first version stays, the dead staging folder is gone, and .lock remains as the
    // lock file.
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", first->filename(), second->filename()}));

    running->stop();
    auto third = install("0.5.0");
    ASSERT_TRUE(third) << third.error().message;
    // Once nothing runs the first version, the next install removes it along with the second,
    // which the link no longer names.
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", third->filename()}));
    EXPECT_EQ(fs::canonical(program()), fs::canonical(*third / "tillgrove"));
}

TEST_F(InstallVersion, RemovesOldVersionsOnceNothingRunsThemWithoutAnInstall)
{
    auto first = install("0.3.0");
    ASSERT_TRUE(first) << first.error().message;
    auto running = run_from(*first);
    ASSERT_TRUE(running);
    auto second = install("0.4.0");
    ASSERT_TRUE(second) << second.error().message;

    // The first version still runs, and the second is the one P names: both stay.
    remove_unused_versions(program());
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", first->filename(), second->filename()}));

    running->stop();
    remove_unused_versions(program());
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", second->filename()}));
    EXPECT_EQ(test::shell("'" + program().string() + "' 0 && echo ran"), "ran\n");

    // While an install holds the lock nothing is touched; a program that is not installed this way
    // has nothing to sweep.
    fs::create_directories(versions() / ".0.5.0-dead.part");
    {
        // Holding the lock stands in for an install in progress, so the sweep below must change
        // nothing.
        auto held = FileLock::acquire(versions() / ".lock");
        ASSERT_TRUE(held) << held.error().message;
        remove_unused_versions(program());
        EXPECT_EQ(entries(), (std::vector<std::string>{".0.5.0-dead.part", ".lock", second->filename()}));
    }
    remove_unused_versions(program());
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", second->filename()}));
    remove_unused_versions(files_.path("elsewhere/tillgrove"));
}

TEST_F(InstallVersion, ARestartAfterAnUpdateStartsTheNewVersion)
{
    auto const talk = files_.path("talk");
    fs::create_directories(talk);
    // The first version's program is the restart probe, which signals readiness by creating
    // talk/ready and later restarts itself through the program path.
    auto first = install("0.3.0", TG_RESTART_PROBE);
    ASSERT_TRUE(first) << first.error().message;
    // Started through P, as login items and the user start it: it runs from the first version.
    test::ChildProcess::Options options;
    options.argv = {program().string(), talk.string()};
    auto running = test::ChildProcess::start(options);
    ASSERT_TRUE(running) << running.error().message;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(talk / "ready"); }, std::chrono::seconds(30)));

    auto second = install_program_version(program(),
                                          "0.4.0",
                                          [&](fs::path const& folder) -> base::Result<void>
                                          {
                                              // The new version is a script that writes its second
                                              // argument, so the expected text shows the restart
                                              // went through the link to the new version and
                                              // passed "restarted" second.
                                              write_text(folder / "tillgrove",
                                                         "#!/bin/sh\nprintf 'the new version, %s' \"$2\" > '" +
                                                             (talk / "ran").string() + "'\n");
                                              return {};
                                          });
    ASSERT_TRUE(second) << second.error().message;
    // Creating talk/go tells the running probe to restart.
    files_.write("talk/go", "");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(talk / "ran") && fs::file_size(talk / "ran") > 0; },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(files_.read("talk/ran"), "the new version, restarted");
}

TEST_F(InstallVersion, FailuresLeaveTheProgramAsItWas)
{
    auto first = install("0.3.0");
    ASSERT_TRUE(first) << first.error().message;
    auto const before = fs::read_symlink(program());

    struct Row
    {
        char const* name;
        std::string version;
        std::function<base::Result<void>(fs::path const&)> fill;
        std::string error;
    };
    // The rows cover a failing fill, whose message is passed on, a missing program, a symlink in
    // place of a program, and a version name with .. in it.
    std::vector<Row> const rows{
        Row{"fill fails",
            "0.4.0",
            [](fs::path const& folder) -> base::Result<void>
            {
                write_text(folder / "tillgrove", "half");
                return base::fail("unpacking stopped");
            },
            "unpacking stopped"},
        Row{"no program",
            "0.4.0",
            [](fs::path const&) -> base::Result<void> { return {}; },
            "The new version holds no program named tillgrove."},
        Row{"a link for the program",
            "0.4.0",
            [](fs::path const& folder) -> base::Result<void>
            {
                fs::create_symlink("/bin/sleep", folder / "tillgrove");
                return {};
            },
            "The new version holds no program named tillgrove."},
        Row{"a version that climbs",
            "../0.4.0",
            [](fs::path const&) -> base::Result<void> { return {}; },
            "The program's path or the version's name is not usable."},
    };
    for (auto const& row : rows)
    {
        auto r = install_program_version(program(), row.version, row.fill);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message, row.error) << row.name;
        // Each failure leaves the link as it was and removes its staging folder, so only .lock and
        // the first version remain.
        EXPECT_EQ(fs::read_symlink(program()), before) << row.name;
        EXPECT_EQ(entries(), (std::vector<std::string>{".lock", first->filename()})) << row.name;
    }
}

TEST_F(InstallVersion, ConcurrentInstallsEachLeaveAWholeVersion)
{
    std::vector<std::thread> threads;
    std::array<base::Result<fs::path>, 4> results;
    for (std::size_t i = 0; i < results.size(); ++i)
    {
        threads.emplace_back(
            [&, i] { results[i] = install("0.3." + std::to_string(i), "/bin/sleep", std::string(1 << 20, 'm')); });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    for (auto const& r : results)
    {
        ASSERT_TRUE(r) << r.error().message;
    }
    auto const current = fs::canonical(program()).parent_path();
    // Whichever install set the link last, its folder holds the whole 1,048,576-byte module.
    EXPECT_EQ(fs::file_size(current / "tillgrove-shell.so"), std::uintmax_t{1} << 20);
    EXPECT_EQ(test::shell("'" + program().string() + "' 0 && echo ran"), "ran\n");
    // Only the version the link names is left: the others were never run.
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", current.filename()}));
}

TEST(ProgramVersions, UpdatedProgramWaitsForTheOneItReplaces)
{
    // The replaced program ends on its own a moment later and is not reaped meanwhile.
    test::ChildProcess::Options options;
    // The sleep ends by itself after 0.3 s, well inside the 30 s that the wait allows.
    options.argv = {"sleep", "0.3"};
    auto replaced = test::ChildProcess::start(options);
    ASSERT_TRUE(replaced) << replaced.error().message;
    test::ScopedEnv from(UpdatedFromVariable, std::to_string(replaced->pid()));
    wait_for_replaced_program(std::chrono::seconds(30));
    EXPECT_FALSE(test::process_alive(replaced->pid()));
    // Once the replaced program has ended, wait_for_replaced_program also removes the variable, so
    // a later restart does not wait for that pid again.
    EXPECT_EQ(std::getenv(UpdatedFromVariable), nullptr);
}

} // namespace
} // namespace tillgrove::platform
