// A log's end read through no link, from nothing but a file of its own, up to the size it had when it
// was opened.
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_tail.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

namespace fs = std::filesystem;

std::string end_of(fs::path const& path, std::size_t count)
{
    auto file = FileTail::open(path);
    if (!file)
    {
        return "refused: " + file.error().message;
    }
    auto end = file->read_end(count);
    return end ? *end : "failed: " + end.error().message;
}

// The end is read from the end, whatever the file's size.
TEST(FileTail, TheEndIsReadFromTheEnd)
{
    test::Sandbox sandbox;
    sandbox.write("log", "one\ntwo\nthree\n");
    EXPECT_EQ(end_of(sandbox.path("log"), 6), "three\n");
    EXPECT_EQ(end_of(sandbox.path("log"), 100), "one\ntwo\nthree\n");
    EXPECT_EQ(end_of(sandbox.path("log"), 0), "");

    // Far past what memory would allow to read whole: only its end is read.
    {
        std::ofstream{sandbox.path("huge")};
    }
    fs::resize_file(sandbox.path("huge"), std::uintmax_t{64} << 30);
    {
        std::ofstream out(sandbox.path("huge"), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(-4, std::ios::end);
        out << "end\n";
    }
    EXPECT_EQ(end_of(sandbox.path("huge"), 8), std::string(4, '\0') + "end\n");
}

// What is written after the opening is not read; what was cut meanwhile is simply not there.
TEST(FileTail, ReadsNoFurtherThanTheSizeAtTheOpening)
{
    test::Sandbox sandbox;
    sandbox.write("log", "one\ntwo\n");
    auto file = FileTail::open(sandbox.path("log"));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->size(), 8u);
    {
        std::ofstream out(sandbox.path("log"), std::ios::app);
        out << "three\n";
    }
    auto const end = file->read_end(100);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, "one\ntwo\n");

    fs::resize_file(sandbox.path("log"), 2);
    auto const cut = file->read_end(100);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(*cut, "on");
}

// Only a regular file of its own is read: a link is refused wherever it points, and so is a second
// name of a file; both as refusals the caller can tell from a failed read.
TEST(FileTail, RefusesWhatIsNotAFileOfItsOwn)
{
    struct Row
    {
        char const* name;
        std::function<void(fs::path const& at, test::Sandbox& sandbox)> plant;
        std::string refusal; // after the path
        base::ErrorCode code;
    };
    Row const rows[] = {
        {"a link to a file",
         [](auto const& at, auto& s) { fs::create_symlink(s.path("outside"), at); },
         " is a link, not a file",
         base::ErrorCode::Invalid},
        {"a link to nothing",
         [](auto const& at, auto& s) { fs::create_symlink(s.path("missing"), at); },
         " is a link, not a file",
         base::ErrorCode::Invalid},
        {"a hard link",
         [](auto const& at, auto& s) { fs::create_hard_link(s.path("outside"), at); },
         " is a hard link, not a file of its own",
         base::ErrorCode::Invalid},
        {"a pipe",
         [](auto const& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         " is a pipe, not a file",
         base::ErrorCode::Invalid},
        {"a link to a device",
         [](auto const& at, auto&) { fs::create_symlink("/dev/zero", at); },
         " is a link, not a file",
         base::ErrorCode::Invalid},
    };
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        sandbox.write("outside", "private key\n");
        auto const at = sandbox.path("engine.log");
        row.plant(at, sandbox);
        auto const file = FileTail::open(at);
        ASSERT_FALSE(file) << row.name;
        EXPECT_EQ(file.error().message, at.string() + row.refusal) << row.name;
        EXPECT_EQ(file.error().code, row.code) << row.name;
    }

    // A folder or a missing file is a failure, not a refusal.
    test::Sandbox sandbox;
    fs::create_directories(sandbox.path("folder.log"));
    auto const folder = FileTail::open(sandbox.path("folder.log"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");
    EXPECT_EQ(folder.error().code, base::ErrorCode::Other);
    auto const missing = FileTail::open(sandbox.path("missing.log"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, base::ErrorCode::NotFound);
}

} // namespace
} // namespace tillgrove::platform
