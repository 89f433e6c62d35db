// Writes into the data folder against links and pipes planted at the names they write, and reads that
// never wait on or swell with what stands at a name.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

base::Result<void> through_stream(fs::path const& path)
{
    auto stream = create_file_stream(path);
    if (!stream)
    {
        return tl::unexpected(stream.error());
    }
    std::fputs("new", *stream);
    std::fclose(*stream);
    return {};
}

base::Result<void> as_log(fs::path const& path)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "printf new"};
    spec.out = Stdio::append(path);
    spec.err = Stdio::append(path);
    auto child = make_process_api()->start(spec);
    if (!child)
    {
        return tl::unexpected(child.error());
    }
    (void)(*child)->wait();
    return {};
}

TEST(Files, NoWriteFollowsALinkPlantedAtItsName)
{
    struct Row
    {
        char const* name;
        std::function<base::Result<void>(fs::path const&)> write;
        // True: the write puts a new file of its own in the link's place; false: it refuses the link.
        bool replaces;
    };
    std::array<Row, 8> const rows{{
        {"a temporary file flushed to disk",
         [](fs::path const& p) { return write_new_file(p, "new", Flush::ToDisk); },
         true},
        {"a temporary file left to the system",
         [](fs::path const& p) { return write_new_file(p, "new", Flush::ToSystem); },
         true},
        {"a download", through_stream, true},
        {"a request file", [](fs::path const& p) { return write_file_synced(p, "new"); }, false},
        {"a file written over", [](fs::path const& p) { return write_file(p, "new"); }, false},
        {"a lock waited for", [](fs::path const& p) { return FileLock::acquire(p).map([](auto&&) {}); }, false},
        {"a lock tried", [](fs::path const& p) { return FileLock::try_acquire(p).map([](auto&&) {}); }, false},
        {"a service's log", as_log, false},
    }};
    enum class Plant
    {
        LinkToAFile,
        LinkToNothing,
        HardLink,
        Pipe,
    };
    for (auto const& row : rows)
    {
        for (auto const plant : {Plant::LinkToAFile, Plant::LinkToNothing, Plant::HardLink, Plant::Pipe})
        {
            SCOPED_TRACE(std::string(row.name) + ", planted kind " + std::to_string(static_cast<int>(plant)));
            test::Sandbox sandbox;
            auto const outside = sandbox.path("outside/target");
            auto const at = sandbox.path("data/supervisor/status.json.tmp");
            fs::create_directories(at.parent_path());
            if (plant != Plant::LinkToNothing)
            {
                sandbox.write("outside/target", "outside");
            }
            if (plant == Plant::HardLink)
            {
                fs::create_hard_link(outside, at);
            }
            else if (plant == Plant::Pipe)
            {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            }
            else
            {
                fs::create_symlink(outside, at);
            }

            // A pipe without a reader would hold a write that waits for one: this one must not wait.
            auto const written = row.write(at);

            if (plant == Plant::LinkToNothing)
            {
                EXPECT_FALSE(fs::exists(outside));
            }
            else
            {
                EXPECT_EQ(sandbox.read("outside/target"), "outside");
            }
            if (row.replaces)
            {
                ASSERT_TRUE(written) << written.error().message;
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
                EXPECT_EQ(sandbox.read("data/supervisor/status.json.tmp"), "new");
                continue;
            }
            ASSERT_FALSE(written);
            switch (plant)
            {
            case Plant::HardLink:
                EXPECT_EQ(written.error().message, at.string() + " is a hard link, not a file of its own");
                EXPECT_EQ(fs::hard_link_count(at), 2u);
                break;
            case Plant::Pipe:
                EXPECT_EQ(written.error().message, at.string() + " is a pipe, not a file");
                EXPECT_TRUE(fs::is_fifo(at));
                break;
            default:
                EXPECT_EQ(written.error().message, at.string() + " is a link, not a file");
                EXPECT_TRUE(fs::is_symlink(at));
            }
        }
    }
}

// What stands at a file that is read is opened without waiting and taken only when it is a regular
// file within the bound: a pipe with no writer, a device that never ends and a file past the bound
// are refused at once, each named.
TEST(Files, AReadRefusesWhatIsNoFileOrTooLarge)
{
    constexpr std::size_t Limit = std::size_t{1} << 20;
    auto const sized = [](fs::path const& p, std::size_t size)
    {
        std::ofstream{p};
        fs::resize_file(p, size);
    };
    struct Row
    {
        char const* name;
        std::function<void(fs::path const& at, test::Sandbox& sandbox)> plant;
        std::string refusal; // after the path; empty: the read succeeds
    };
    std::array<Row, 6> const rows{{
        {"a pipe", [](auto const& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, " is a pipe, not a file"},
        {"a link to an endless device",
         [](auto const& at, auto&) { fs::create_symlink("/dev/zero", at); },
         " is a device, not a file"},
        {"a sparse file past the bound", [&](auto const& at, auto&) { sized(at, Limit + 1); }, " is larger than 1 MiB"},
        {"a link to a file past the bound",
         [&](auto const& at, auto& sandbox)
         {
             sized(sandbox.path("big"), Limit + 1);
             fs::create_symlink(sandbox.path("big"), at);
         },
         " is larger than 1 MiB"},
        {"a file of exactly the bound", [&](auto const& at, auto&) { sized(at, Limit); }, ""},
        {"a link to a file within it",
         [&](auto const& at, auto& sandbox)
         {
             sized(sandbox.path("small"), 2);
             fs::create_symlink(sandbox.path("small"), at);
         },
         ""},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        auto const at = sandbox.path("state.json");
        row.plant(at, sandbox);
        auto const text = read_file(at, Limit);
        if (row.refusal.empty())
        {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(text->size(), fs::file_size(at));
            continue;
        }
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().code, base::ErrorCode::Invalid);
        EXPECT_EQ(text.error().message, at.string() + row.refusal);
    }
}

// The bound holds while reading too: a file whose size says nothing (as in /proc) is cut off once it
// passes it.
TEST(Files, AReadStopsAtTheBoundWhateverTheSizeSaid)
{
    ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
    auto const whole = read_file("/proc/self/status");
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_GT(whole->size(), 64u);
    auto const cut = read_file("/proc/self/status", 64);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "/proc/self/status is larger than 64 bytes");
}

// A folder standing at a temporary file's name is no stale file: the write fails and keeps it.
TEST(Files, ANewFileNeverTakesTheFolderAtItsName)
{
    test::Sandbox sandbox;
    sandbox.write("state.json.tmp/kept", "x");
    auto const written = write_new_file(sandbox.path("state.json.tmp"), "new", Flush::ToDisk);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Is a directory");
    EXPECT_EQ(sandbox.read("state.json.tmp/kept"), "x");
}

} // namespace
} // namespace tillgrove::platform
