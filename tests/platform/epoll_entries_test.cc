/*
 * Checks epoll_entry, which finds one watched entry in an epoll instance's fdinfo by both its
 * descriptor number and its file's inode, returning the entry's data and events. An entry with the
 * right number but another inode is passed over wherever it is listed. The right inode under
 * another number does not match, and a line without ino matches nothing. Text with no tfd lines
 * yields nothing, even when the instance's own ino line carries the inode sought.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/linux/epoll_entries.h"

namespace tillgrove::platform::linux_forms
{
namespace
{

// An epoll instance's fdinfo as the kernel writes it: the instance's own lines, then one per entry.
constexpr std::string_view Head = "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\n";
// tfd is a decimal number while events, data and ino are hexadecimal, so this line gives events
// 0x19 and the inode 0x3c4f that the cases look for.
constexpr std::string_view Live = "tfd:        7 events:       19 data:     55d0c0ffee10  pos:0 ino:3c4f sdev:8\n";
constexpr std::string_view Stale = "tfd:        7 events:       19 data:     55d0deadbe00  pos:0 ino:3c40 sdev:8\n";
constexpr std::string_view OtherNumber =
    "tfd:        9 events:       19 data:     55d0aaaaaa00  pos:0 ino:3c4f sdev:8\n";

TEST(EpollEntries, TheEntryIsKnownByItsNumberAndItsFile)
{
    struct Case
    {
        char const* name;
        std::array<std::string_view, 3> lines;
        std::optional<std::uint64_t> data;
    };
    std::array<Case, 6> const cases{{
        {"the live entry alone", {Head, Live, ""}, 0x55d0c0ffee10},
        {"a stale entry of the same number listed first lends nothing", {Head, Stale, Live}, 0x55d0c0ffee10},
        {"a stale entry of the same number listed last", {Head, Live, Stale}, 0x55d0c0ffee10},
        {"only a stale entry of the same number", {Head, Stale, ""}, std::nullopt},
        {"the same file under another number", {Head, OtherNumber, ""}, std::nullopt},
        {"a line without the file's inode",
         {Head, "tfd:        7 events:       19 data:     55d0c0ffee10\n", ""},
         std::nullopt},
    }};
    for (auto const& c : cases)
    {
        std::string text;
        for (auto const line : c.lines)
        {
            text += line;
        }
        auto const found = epoll_entry(text, 7, 0x3c4f);
        ASSERT_EQ(found.has_value(), c.data.has_value()) << c.name;
        if (found)
        {
            EXPECT_EQ(found->data, *c.data) << c.name;
            EXPECT_EQ(found->events, 0x19u) << c.name;
        }
    }
    EXPECT_FALSE(epoll_entry("", 7, 0x3c4f));
    EXPECT_FALSE(epoll_entry("pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t3c4f\n", 7, 0x3c4f)) << "not an epoll instance";
}

} // namespace
} // namespace tillgrove::platform::linux_forms
