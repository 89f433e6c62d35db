// Writes into the data folder against links planted at the names they write.
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>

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
    };
    for (auto const& row : rows)
    {
        for (auto const plant : {Plant::LinkToAFile, Plant::LinkToNothing, Plant::HardLink})
        {
            // A hard link is a file like any other to a write that keeps the file at the name.
            if (plant == Plant::HardLink && !row.replaces)
            {
                continue;
            }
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
            else
            {
                fs::create_symlink(outside, at);
            }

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
            }
            else
            {
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().message, at.string() + " is a link, not a file");
                EXPECT_TRUE(fs::is_symlink(at));
            }
        }
    }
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
