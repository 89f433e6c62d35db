#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_file.h"
#include "support/sandbox.h"

namespace tillgrove::core
{
namespace
{

TEST(JsonFile, TempNameReplacesTheExtension)
{
    EXPECT_EQ(temp_path_for("/d/state.json"), std::filesystem::path("/d/state.json.tmp"));
    EXPECT_EQ(temp_path_for("/d/foo"), std::filesystem::path("/d/foo.json.tmp"));
}

TEST(JsonFile, KeepParentsFailsWithoutTheFolder)
{
    test::Sandbox sandbox;
    auto r = save_text(sandbox.path("missing/gate.json"), "{}", Parents::Keep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory");
}

// The temporary file of an unflushed save is written over, never emptied first: a longer text
// before must not leave its tail behind.
TEST(JsonFile, UnflushedSavesLeaveExactlyTheNewText)
{
    test::Sandbox sandbox;
    auto const target = sandbox.path("status.json");
    for (std::string const text : {"{\"updated\": 1700000000}", "{}", "{\"a\": \"longer than both before\"}", "[]"})
    {
        ASSERT_TRUE(save_text(target, text, Parents::Keep, Durability::Unflushed)) << text;
        EXPECT_EQ(sandbox.read("status.json"), text);
    }
}

// A link planted at the temporary file's name never takes the text somewhere else.
TEST(JsonFile, SavesNeverWriteThroughALinkAtTheTemporaryName)
{
    struct Row
    {
        char const* name;
        base::Result<void> (*save)(std::filesystem::path const& target, std::string_view text);
    };
    std::array<Row, 3> const rows{{
        {"flushed",
         [](auto const& target, auto text)
         {
             return save_text(target, text, Parents::Keep);
         }},
        {"unflushed",
         [](auto const& target, auto text)
         {
             return save_text(target, text, Parents::Keep, Durability::Unflushed);
         }},
        {"keeping an unreadable file",
         [](auto const& target, auto text)
         {
             return save_text_keeping_unreadable(target, text, Parents::Keep, [](std::string_view) { return true; });
         }},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        sandbox.write("outside.json", "outside");
        sandbox.write("data/state.json", "{}");
        std::filesystem::create_symlink(sandbox.path("outside.json"), sandbox.path("data/state.json.tmp"));
        auto const saved = row.save(sandbox.path("data/state.json"), R"({"a": 1})");
        ASSERT_TRUE(saved) << row.name << ": " << saved.error().message;
        EXPECT_EQ(sandbox.read("outside.json"), "outside") << row.name;
        EXPECT_EQ(sandbox.read("data/state.json"), R"({"a": 1})") << row.name;
        EXPECT_FALSE(std::filesystem::is_symlink(sandbox.path("data/state.json"))) << row.name;
    }
}

// Only a file that was read and refused is set aside before a save. A read that fails for another
// reason (here: no descriptor free, a folder at the name) keeps what is there and fails the save with
// the system's words, so a good record is never lost to a moment without descriptors.
TEST(JsonFile, OnlyAFileReadAndRefusedIsSetAside)
{
    struct Row
    {
        char const* name;
        std::function<void(test::Sandbox const&)> plant;
        bool no_descriptor_free;
        std::optional<std::string> error; // none: saved
        bool set_aside;
    };
    auto const good = [](test::Sandbox const& sandbox)
    {
        sandbox.write("phones.json", "[]");
    };
    std::array<Row, 4> const rows{{
        {"no descriptor free", good, true, "Too many open files", false},
        {"a folder at its name",
         [](test::Sandbox const& sandbox) { std::filesystem::create_directories(sandbox.path("phones.json/x")); },
         false,
         "Is a directory",
         false},
        {"text the reader refuses",
         [](test::Sandbox const& sandbox) { sandbox.write("phones.json", "[1"); },
         false,
         std::nullopt,
         true},
        {"a pipe at its name",
         [](test::Sandbox const& sandbox) { ASSERT_EQ(::mkfifo(sandbox.path("phones.json").c_str(), 0600), 0); },
         false,
         std::nullopt,
         true},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        row.plant(sandbox);
        auto const target = sandbox.path("phones.json");
        auto const readable = [](std::string_view text)
        {
            return text.starts_with("[") && text.ends_with("]");
        };
        rlimit usual{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
        if (row.no_descriptor_free)
        {
            // The lowest free descriptor number is the limit: nothing more can be opened.
            int const lowest = ::dup(0);
            ASSERT_GE(lowest, 0);
            ::close(lowest);
            rlimit none = usual;
            none.rlim_cur = static_cast<rlim_t>(lowest);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        }
        auto const saved = save_text_keeping_unreadable(target, R"([{"new": 1}])", Parents::Keep, readable);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);

        std::vector<std::string> aside;
        for (auto const& entry : std::filesystem::directory_iterator(sandbox.root()))
        {
            if (entry.path().filename().string().starts_with("phones.json.unreadable-"))
            {
                aside.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(aside.size(), row.set_aside ? 1u : 0u);
        if (row.error)
        {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, *row.error);
            if (row.no_descriptor_free)
            {
                EXPECT_EQ(sandbox.read("phones.json"), "[]");
            }
            else
            {
                EXPECT_TRUE(std::filesystem::is_directory(target));
            }
        }
        else
        {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(sandbox.read("phones.json"), R"([{"new": 1}])");
        }
    }
}

// Writers sharing one temp name must take turns, or a reader could see a mix of two texts.
TEST(JsonFile, ConcurrentSavesOfOneTargetNeverInterleave)
{
    test::Sandbox sandbox;
    auto const target = sandbox.path("state.json");
    std::vector<std::thread> writers;
    writers.reserve(8);
    for (int w = 0; w < 8; ++w)
    {
        writers.emplace_back(
            [&, w]
            {
                std::string const text(64 * 1024, static_cast<char>('a' + w));
                for (int i = 0; i < 20; ++i)
                {
                    EXPECT_TRUE(save_text(target, text, Parents::Keep));
                }
            });
    }
    for (auto& t : writers)
    {
        t.join();
    }
    auto text = read_text(target);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 64u * 1024u);
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
}

} // namespace
} // namespace tillgrove::core
