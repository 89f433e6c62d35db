// The unpacker on real archives made at test time, hostile ones included.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/unpack.h"
#include "support/archives.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using Components = std::optional<std::vector<std::string>>;

// Everything under a folder, as sorted relative paths (links not followed).
std::vector<std::string> listing(fs::path const& folder)
{
    // Collecting into a vector and sorting afterwards gives a fixed order to compare against,
    // because directory iteration order is unspecified.
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads end the walk instead of throwing. A folder that does not exist, or
    // an entry that cannot be read, yields a shorter or empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
    {
        // Each path is made relative to the folder, so a file at folder/bin/node appears as
        // "bin/node". This matches the expected lists below.
        out.push_back(it->path().lexically_relative(folder).string());
    }
    // Sorting by plain string order puts "bin" before "bin/node" and "README.md" before "bin",
    // since uppercase letters sort first.
    std::sort(out.begin(), out.end());
    return out;
}

// Each row maps a zip entry name to the components it should be placed under, or to nullopt when
// the name is refused. A dot-dot cancels the step before it, so "a/../b" leaves {"b"}.
// "a/../../evil" has nothing left to cancel at the second dot-dot, so it is refused.
TEST(Unpack, ZipNameRules)
{
    struct Row
    {
        char const* name;
        char const* entry;
        Components expected;
    };
    std::array<Row, 13> const rows{{
        {"plain", "a/b.txt", std::vector<std::string>{"a", "b.txt"}},
        {"backslashes separate", "a\\b.txt", std::vector<std::string>{"a", "b.txt"}},
        {"leading root dropped", "/abs.txt", std::vector<std::string>{"abs.txt"}},
        {"drive dropped", "C:\\x\\y", std::vector<std::string>{"x", "y"}},
        {"dot steps skipped", "./a/./b", std::vector<std::string>{"a", "b"}},
        {"dot-dot inside stays", "a/../b", std::vector<std::string>{"b"}},
        {"dot-dot above the top", "../evil", std::nullopt},
        {"dot-dot above after a step", "a/../../evil", std::nullopt},
        {"reserved device name", "CON", std::nullopt},
        {"reserved name with extension", "dir/lpt1.txt", std::nullopt},
        {"trailing dot", "a./b", std::nullopt},
        {"trailing space", "a /b", std::nullopt},
        {"control character", "a\x01", std::nullopt},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(zip_safe_components(row.entry), row.expected) << row.name;
    }
    // The length-taking constructor keeps the embedded NUL. Built from a char const*, the string
    // would stop at "a".
    EXPECT_EQ(zip_safe_components(std::string("a\0b", 3)), std::nullopt) << "NUL";
    // The boundary sits between 255 and 256: a single 256-character component is refused, while
    // the 255-character one on the next line comes back unchanged.
    EXPECT_EQ(zip_safe_components(std::string(256, 'x')), std::nullopt) << "256 characters";
    EXPECT_EQ(zip_safe_components(std::string(255, 'x')), (std::vector<std::string>{std::string(255, 'x')}));
}

// Unlike the zip rules, a leading root is refused here when nothing is dropped. With drop_first
// the root itself counts as the dropped component, so "/etc/x" becomes {"etc","x"}. A top-level
// file with the drop leaves an empty vector, not nullopt: it is accepted but has no place of its
// own.
TEST(Unpack, TarPathAndLinkRules)
{
    struct Row
    {
        char const* name;
        char const* path;
        bool drop_first;
        Components expected;
    };
    std::array<Row, 7> const rows{{
        {"top folder dropped", "node-v/bin/node", true, std::vector<std::string>{"bin", "node"}},
        {"top file leaves nothing", "README", true, std::vector<std::string>{}},
        {"root without drop", "/etc/x", false, std::nullopt},
        {"root is the dropped component", "/etc/x", true, std::vector<std::string>{"etc", "x"}},
        {"dot-dot", "a/../b", false, std::nullopt},
        {"dot-dot after the drop", "top/../../x", true, std::nullopt},
        {"double slashes", "a//b/", false, std::vector<std::string>{"a", "b"}},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(tar_safe_components(row.path, row.drop_first), row.expected) << row.name;
    }

    struct LinkRow
    {
        char const* name;
        std::vector<std::string> link;
        char const* target;
        bool inside;
    };
    // The link is given as its components below the top, and the target is resolved from the
    // link's own folder. For {"bin","npm"}, "../lib/..." climbs from bin back to the top and then
    // descends, so it stays inside. For {"a"}, "../folder/a" goes above the top before coming
    // back, and that is already outside. An empty target is refused.
    std::array<LinkRow, 6> const links{{
        {"npm's link", {"bin", "npm"}, "../lib/node_modules/npm/bin/npm-cli.js", true},
        {"beside", {"a"}, "b", true},
        {"absolute", {"a"}, "/etc", false},
        {"climbs out", {"bin", "x"}, "../../outside", false},
        {"climbs out and back", {"a"}, "../folder/a", false},
        {"empty", {"a"}, "", false},
    }};
    for (auto const& row : links)
    {
        EXPECT_EQ(link_target_inside(row.link, row.target), row.inside) << row.name;
    }
}

// The expected text is decimal for 2 and 2147483647, the largest 32-bit signed value. It switches
// to hexadecimal for 0xc0000005, which lies above that.
TEST(Unpack, InstallerStatusText)
{
    EXPECT_EQ(installer_status(2), "exit code: 2");
    EXPECT_EQ(installer_status(0x7fffffff), "exit code: 2147483647");
    EXPECT_EQ(installer_status(0xc0000005), "exit code: 0xc0000005");
}

TEST(Unpack, TarWithTopFolderLandsInTheFolderWithModesLinksAndTimes)
{
    test::Sandbox box;
    auto const archive = test::make_archive(
        box.path("node.tar.gz"),
        {{"format", "tar.gz"},
         {"entries",
          json::array({
              {{"name", "node-v1/"}, {"type", "dir"}},
              // A folder's time holds although entries are placed inside it afterwards.
              {{"name", "node-v1/bin/"}, {"type", "dir"}, {"mtime", 900000000}},
              {{"name", "node-v1/bin/node"}, {"data", "#!/bin/sh\necho v1\n"}, {"mode", 0755}, {"mtime", 1000000000}},
              {{"name", "node-v1/lib/node_modules/npm/bin/npm-cli.js"}, {"data", "cli"}},
              {{"name", "node-v1/bin/npm"}, {"type", "symlink"}, {"target", "../lib/node_modules/npm/bin/npm-cli.js"}},
              {{"name", "node-v1/bin/npm-again"}, {"type", "hardlink"}, {"target", "node-v1/bin/node"}},
              {{"name", "node-v1/README.md"}, {"data", "read me"}, {"mode", 04755}},
              {{"name", "node-v1/share/"}, {"type", "dir"}, {"mode", 0777}},
              {{"name", "node-v1/share/open.txt"}, {"data", "anyone"}, {"mode", 0666}},
          })}});
    auto const folder = box.path("runtime/node");
    // The third argument drops the first component, so everything under "node-v1/" lands directly
    // in folder, as the listing below shows.
    auto r = extract_tar_gz(archive, folder, true);
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(listing(folder),
              (std::vector<std::string>{"README.md",
                                        "bin",
                                        "bin/node",
                                        "bin/npm",
                                        "bin/npm-again",
                                        "lib",
                                        "lib/node_modules",
                                        "lib/node_modules/npm",
                                        "lib/node_modules/npm/bin",
                                        "lib/node_modules/npm/bin/npm-cli.js",
                                        "share",
                                        "share/open.txt"}));
    // Running the file through the shell shows both that its content was written and that mode
    // 0755 made it executable.
    EXPECT_EQ(test::shell("'" + (folder / "bin/node").string() + "'"), "v1\n");
    EXPECT_EQ(box.read("runtime/node/bin/npm"), "cli");
    // read_symlink returns the stored target text, showing the relative link was kept as written
    // and not rewritten into an absolute path.
    EXPECT_EQ(fs::read_symlink(folder / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    // The hard link's target is named by its full archive path, "node-v1/bin/node", so the dropped
    // top folder must be removed from link targets too for this to pass.
    EXPECT_TRUE(fs::equivalent(folder / "bin/npm-again", folder / "bin/node"));
    EXPECT_EQ(fs::last_write_time(folder / "bin/node"),
              std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1000000000))));
    // Creating bin/node, bin/npm and bin/npm-again inside bin changes its modification time. The
    // 900000000 value only survives if folder times are set after the entries inside them are
    // placed.
    EXPECT_EQ(fs::last_write_time(folder / "bin"),
              std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(900000000))));
    // No set-id bits from an archive, and nothing the group or others may change.
    EXPECT_EQ(fs::status(folder / "README.md").permissions(), static_cast<fs::perms>(0755));
    // Mode 0777 comes out as 0755 and, on the next line, 0666 as 0644. Write permission for group
    // and others is cleared while the rest is kept.
    EXPECT_EQ(fs::status(folder / "share").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(folder / "share/open.txt").permissions(), static_cast<fs::perms>(0644));
}

// Links that lead to each other are placed as long as every one of them stays inside.
TEST(Unpack, LinksThroughLinksThatStayInside)
{
    test::Sandbox box;
    // "later" is listed before both "bin/tool" and "here", so its target cannot be resolved at the
    // time it is placed. It still has to be accepted.
    auto const archive =
        test::make_archive(box.path("links.tar.gz"),
                           {{"format", "tar.gz"},
                            {"entries",
                             json::array({
                                 {{"name", "later"}, {"type", "symlink"}, {"target", "here/bin/tool"}},
                                 {{"name", "bin/tool"}, {"data", "tool"}},
                                 {{"name", "here"}, {"type", "symlink"}, {"target", "."}},
                                 {{"name", "bin/up"}, {"type", "symlink"}, {"target", "../here/bin/tool"}},
                             })}});
    auto r = extract_tar_gz(archive, box.path("t"), false);
    ASSERT_TRUE(r) << r.error();
    // Reading through "later" follows here, which points to ".", then bin/tool, so the content is
    // the tool file's.
    EXPECT_EQ(box.read("t/later"), "tool");
    EXPECT_EQ(box.read("t/bin/up"), "tool");
    // "here" points to ".", so t/here/here/bin/up is the same link as t/bin/up, and its stored
    // target text is returned unchanged.
    EXPECT_EQ(fs::read_symlink(box.path("t/here/here/bin/up")), "../here/bin/tool");
}

// Each archive is refused whole; nothing appears outside the target folder, whatever the archive
// tries.
TEST(Unpack, HostileTarsAreRefused)
{
    // Each row is one archive and the error text expected from it. Some rows are only unsafe in
    // combination. In "links that only escape together", z -> x/y/../OUT looks like x/OUT while
    // x/y does not exist, and x/y -> ".." points to the top. Together, z resolves through x/y to
    // the top, then ".." leaves it, so z/pwned would land in OUT.
    struct Row
    {
        char const* name;
        json entries;
        bool drop_first;
        char const* detail;
    };
    // "$OUT" stands for a folder beside the target.
    std::vector<Row> const rows{
        {"dot-dot", json::array({{{"name", "../OUT/evil"}, {"data", "x"}}}), false, UnsafePathDetail},
        {"dot-dot after the drop",
         json::array({{{"name", "top/../../OUT/evil"}, {"data", "x"}}}),
         true,
         UnsafePathDetail},
        {"absolute path", json::array({{{"name", "$OUT/evil"}, {"data", "x"}}}), false, UnsafePathDetail},
        {"absolute symlink then a write through it",
         json::array(
             {{{"name", "lnk"}, {"type", "symlink"}, {"target", "$OUT"}}, {{"name", "lnk/pwned"}, {"data", "x"}}}),
         false,
         UnsafePathDetail},
        {"relative symlink climbing out",
         json::array(
             {{{"name", "lnk"}, {"type", "symlink"}, {"target", "../OUT"}}, {{"name", "lnk/pwned"}, {"data", "x"}}}),
         false,
         UnsafePathDetail},
        {"links that only escape together",
         json::array({{{"name", "z"}, {"type", "symlink"}, {"target", "x/y/../OUT"}},
                      {{"name", "x/y"}, {"type", "symlink"}, {"target", ".."}},
                      {{"name", "z/pwned"}, {"data", "x"}}}),
         false,
         UnsafePathDetail},
        {"links that escape together, then a new folder through them",
         json::array({{{"name", "z"}, {"type", "symlink"}, {"target", "x/y/../OUT"}},
                      {{"name", "x/y"}, {"type", "symlink"}, {"target", ".."}},
                      {{"name", "z/sub/pwned"}, {"data", "x"}}}),
         false,
         UnsafePathDetail},
        {"a link through a link that only points up",
         json::array({{{"name", "s"}, {"type", "symlink"}, {"target", "."}},
                      {{"name", "t"}, {"type", "symlink"}, {"target", "s/.."}}}),
         false,
         UnsafePathDetail},
        {"a later link that turns an earlier one outward",
         json::array({{{"name", "t"}, {"type", "symlink"}, {"target", "s/../OUT"}},
                      {{"name", "s"}, {"type", "symlink"}, {"target", "."}}}),
         false,
         UnsafePathDetail},
        {"a link placed through a link",
         json::array({{{"name", "d"}, {"type", "symlink"}, {"target", "."}},
                      {{"name", "d/l"}, {"type", "symlink"}, {"target", "../OUT"}}}),
         false,
         UnsafePathDetail},
        {"a loop of links",
         json::array({{{"name", "a"}, {"type", "symlink"}, {"target", "b/x"}},
                      {{"name", "b"}, {"type", "symlink"}, {"target", "a/y"}}}),
         false,
         UnsafePathDetail},
        {"hard link to a file outside",
         json::array({{{"name", "h"}, {"type", "hardlink"}, {"target", "../OUT/victim"}},
                      {{"name", "h"}, {"data", "overwritten"}}}),
         false,
         UnsafePathDetail},
        {"character device",
         json::array({{{"name", "ok.txt"}, {"data", "x"}}, {{"name", "null"}, {"type", "chardev"}}}),
         false,
         SpecialFileDetail},
        {"pipe", json::array({{{"name", "fifo"}, {"type", "fifo"}}}), false, SpecialFileDetail},
    };
    for (auto const& row : rows)
    {
        // Every row gets a fresh sandbox, so files or links left by one row cannot help or hide
        // another row's outcome.
        test::Sandbox box;
        auto const outside = box.path("OUT");
        fs::create_directories(outside);
        // OUT sits beside the target and holds a victim file. A write through any escaping path
        // would either add a file to OUT or change victim's content, and both are checked below.
        box.write("OUT/victim", "original");
        auto entries = row.entries;
        for (auto& e : entries)
        {
            // Only "name" and "target" are rewritten, and find replaces just the first "$OUT" in
            // each. This turns "$OUT/evil" into an absolute path to the real OUT folder.
            for (char const* key : {"name", "target"})
            {
                if (e.contains(key))
                {
                    auto text = e[key].get<std::string>();
                    if (auto at = text.find("$OUT"); at != std::string::npos)
                    {
                        text.replace(at, 4, outside.string());
                    }
                    e[key] = text;
                }
            }
        }
        auto const archive = test::make_archive(box.path("bad.tar.gz"), {{"format", "tar.gz"}, {"entries", entries}});
        auto r = extract_tar_gz(archive, box.path("target"), row.drop_first);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), row.detail) << row.name;
        // The listing must still be exactly {"victim"}. A file created anywhere under OUT, even in
        // a new subfolder, would make it longer.
        EXPECT_EQ(listing(outside), std::vector<std::string>{"victim"}) << row.name;
        EXPECT_EQ(box.read("OUT/victim"), "original") << row.name;
        // No link that was made leads outside.
        std::error_code none;
        // When the refusal came before the target folder was made, canonical sets the error. The
        // check then loops over an empty list instead of throwing.
        auto const top = fs::canonical(box.path("target"), none);
        for (auto const& placed : none ? std::vector<std::string>{} : listing(top))
        {
            std::error_code ec;
            if (fs::is_symlink(top / placed, ec))
            {
                // weakly_canonical follows the whole chain of links. If a link loops, the error is
                // set and the expectation fails. The added "/" stops a sibling such as
                // ".../target2" from passing as being inside ".../target".
                auto const leads = fs::weakly_canonical(top / placed, ec);
                EXPECT_TRUE(!ec && (leads == top || leads.string().starts_with(top.string() + "/")))
                    << row.name << ": " << placed << " leads to " << leads;
            }
        }
    }
}

TEST(Unpack, TarReaderFailuresGiveTheReadersText)
{
    test::Sandbox box;
    // The content is not gzip at all, so the reader fails before any tar header is read.
    box.write("plain.bin", "this is not gzip data at all");
    auto r = extract_tar_gz(box.path("plain.bin"), box.path("t"), false);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // The error must be the reader's own nonempty text, not the detail used for refused paths.
    EXPECT_NE(r.error(), UnsafePathDetail);

    // A bzip2 tar is a tar too, but not the gzip one the manifest promises.
    auto const bz =
        test::make_archive(box.path("a.tar.bz2"), {{"format", "tar.bz2"}, {"entries", json::array({{{"name", "a"}}})}});
    // A bzip2-compressed tar is refused by the gzip reader even though its tar content is valid.
    EXPECT_FALSE(extract_tar_gz(bz, box.path("t"), false));

    // Cut short in the middle of its data.
    auto const whole = test::make_archive(
        box.path("whole.tar.gz"),
        {{"format", "tar.gz"},
         {"entries", json::array({{{"name", "big"}, {"data", std::string(200000, 'q') + "random-ish"}}})}});
    auto bytes = box.read("whole.tar.gz");
    // Keeping only the first half of the compressed bytes ends the stream partway through the
    // single entry's data.
    box.write("cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    auto cut = extract_tar_gz(box.path("cut.tar.gz"), box.path("t2"), false);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().empty());
}

TEST(Unpack, ArchivesThatInflatePastTheLimitAreStopped)
{
    test::Sandbox box;
    // Limit is 1 << 20 = 1048576 bytes, while each archive holds 8 << 20 = 8388608 zero bytes,
    // eight times the limit.
    constexpr std::uint64_t Limit = 1 << 20;
    for (char const* format : {"tar.gz", "zip"})
    {
        auto const archive = test::make_archive(
            box.path(std::string("bomb.") + format),
            {{"format", format}, {"entries", json::array({{{"name", "zeros"}, {"zeros", 8 << 20}}})}});
        // The compressed file must stay under Limit / 8 = 131072 bytes. That way the limit can
        // only be reached by inflating, not by the archive's own size.
        ASSERT_LT(fs::file_size(archive), Limit / 8) << format;
        // The fourth argument sets the inflation limit for both readers.
        auto r = std::string(format) == "zip" ? extract_zip(archive, box.path(format), false, Limit)
                                              : extract_tar_gz(archive, box.path(format), false, Limit);
        ASSERT_FALSE(r) << format;
        EXPECT_EQ(r.error(), TooLargeDetail) << format;
        // The claimed size stops it before anything is written, or the count stops it at the limit.
        auto const zeros = box.path(std::string(format) + "/zeros");
        // A zeros file that was never created passes, and so does one cut off at or below 1048576
        // bytes.
        EXPECT_TRUE(!fs::exists(zeros) || fs::file_size(zeros) <= Limit) << format;
    }
}

// An entry is held to the size the zip declares for it: one that inflates further is stopped at that
// size, one that ends short fails with the reader's text.
TEST(Unpack, ZipEntriesKeepToTheirDeclaredSize)
{
    struct Row
    {
        char const* name;
        json entry;
        std::optional<std::string> detail; // none: the reader's own text
        // at_most is the largest size the zeros file may have on disk after the failure. If the
        // file is absent, the check also passes.
        std::uintmax_t at_most;
    };
    // The first row declares 1024 bytes but inflates to 8 MiB, so at most 1024 may be written. The
    // second declares 1000 but holds only the 5 bytes of "short".
    std::array<Row, 2> const rows{{
        {"inflates past its size",
         {{"name", "zeros"}, {"zeros", 8 << 20}, {"declared_size", 1024}},
         LargerThanDeclaredDetail,
         1024},
        {"ends before its size", {{"name", "zeros"}, {"data", "short"}, {"declared_size", 1000}}, std::nullopt, 5},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox box;
        auto const archive = test::make_archive(
            box.path("lying.zip"),
            {{"format", "zip"}, {"entries", json::array({{{"name", "first.txt"}, {"data", "1"}}, row.entry})}});
        auto r = extract_zip(archive, box.path("t"), false);
        ASSERT_FALSE(r) << row.name;
        if (row.detail)
        {
            EXPECT_EQ(r.error(), *row.detail) << row.name;
        }
        else
        {
            // The reader's own text has to mention "size" and must not end with a newline.
            EXPECT_NE(r.error().find("size"), std::string::npos) << row.name << ": " << r.error();
            EXPECT_FALSE(r.error().ends_with('\n')) << row.name;
        }
        // first.txt comes before the bad entry and is still there after the failure: earlier
        // entries are not removed.
        EXPECT_EQ(box.read("t/first.txt"), "1") << row.name;
        std::error_code ec;
        auto const written = fs::file_size(box.path("t/zeros"), ec);
        EXPECT_TRUE(ec || written <= row.at_most) << row.name << ": " << written;
    }
}

TEST(Unpack, ZipWithTopFolder)
{
    test::Sandbox box;
    auto const archive = test::make_archive(box.path("node.zip"),
                                            {{"format", "zip"},
                                             {"entries",
                                              json::array({
                                                  {{"name", "node-v/"}, {"type", "dir"}},
                                                  {{"name", "node-v/node.exe"}, {"data", "MZ"}},
                                                  {{"name", "node-v/docs/"}, {"type", "dir"}},
                                                  {{"name", "node-v/README.md"}, {"data", "hello"}},
                                                  {{"name", "top-level.txt"}, {"data", "dropped"}},
                                              })}});
    // The Zip kind with true drops "node-v/". top-level.txt has nothing left after its first
    // component is dropped, so it is not placed and does not show up in the listing.
    auto r = unpack_part(ArchiveKind::Zip, archive, box.path("node"), box.path("node/node.exe"), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(listing(box.path("node")), (std::vector<std::string>{"README.md", "docs", "node.exe"}));
    EXPECT_EQ(box.read("node/README.md"), "hello");
}

TEST(Unpack, ZipEntriesByTheSafeNameRules)
{
    struct Row
    {
        char const* name;
        char const* entry;
        std::optional<char const*> lands_at; // none: refused as unsafe
    };
    std::array<Row, 4> const rows{{
        {"leading slash placed under the folder", "/abs.txt", "abs.txt"},
        {"backslash path", "dir\\file.txt", "dir/file.txt"},
        {"climbing out", "../evil", std::nullopt},
        {"device name", "CON", std::nullopt},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox box;
        auto const archive = test::make_archive(
            box.path("a.zip"),
            {{"format", "zip"},
             {"entries", json::array({{{"name", "first.txt"}, {"data", "1"}}, {{"name", row.entry}, {"data", "x"}}})}});
        auto r = extract_zip(archive, box.path("t"), false);
        // For accepted rows, lands_at is the path below t where "x" must be readable. A leading
        // slash ends up under t, and a backslash becomes a folder step.
        if (row.lands_at)
        {
            ASSERT_TRUE(r) << row.name << ": " << r.error();
            EXPECT_EQ(box.read(std::string("t/") + *row.lands_at), "x") << row.name;
        }
        else
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error(), UnsafePathDetail) << row.name;
            // The entry before the unsafe one stays.
            EXPECT_EQ(box.read("t/first.txt"), "1") << row.name;
            // box.path("evil") is where "../evil" would land when resolved from t.
            EXPECT_FALSE(fs::exists(box.path("evil"))) << row.name;
        }
    }
}

TEST(Unpack, EmptyZipCreatesNothing)
{
    test::Sandbox box;
    auto const archive = test::make_archive(box.path("empty.zip"), {{"format", "zip"}, {"entries", json::array()}});
    auto r = extract_zip(archive, box.path("t"), true);
    ASSERT_TRUE(r) << r.error();
    // With no entries, not even the target folder is created.
    EXPECT_FALSE(fs::exists(box.path("t")));
}

TEST(Unpack, ExeBecomesAnExecutableInAMissingFolder)
{
    test::Sandbox box;
    box.write("download", "#!/bin/sh\necho cloudflared version 1.2.3\n");
    auto const file = box.path("connector/cloudflared");
    // "connector" does not exist beforehand; the call must create it and place the download at the
    // given file path.
    auto r = unpack_part(ArchiveKind::Exe, box.path("download"), file.parent_path(), file, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::shell("'" + file.string() + "'"), "cloudflared version 1.2.3\n");
    // The folder must hold only the executable, with no other file left next to it.
    EXPECT_EQ(listing(box.path("connector")), std::vector<std::string>{"cloudflared"});
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0755));
}

TEST(Unpack, SelfExtractingInstaller)
{
    struct Row
    {
        char const* name;
        char const* script;
        std::optional<char const*> detail; // none: succeeds
    };
    std::array<Row, 3> const rows{{
        {"unpacks into the folder",
         "#!/bin/sh\n[ \"$2\" = -y ] || exit 9\nmkdir -p \"${1#-o}/cmd\" && echo hi > \"${1#-o}/cmd/git.exe\"\n",
         std::nullopt},
        {"exit code 2", "#!/bin/sh\nexit 2\n", "the installer stopped (exit code: 2)"},
        {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", "the installer stopped (exit code: 137)"},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox box;
        box.write("download", row.script);
        auto r = unpack_part(ArchiveKind::Sfx, box.path("download"), box.path("git"), box.path("git"), false);
        if (row.detail)
        {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error(), *row.detail) << row.name;
        }
        else
        {
            ASSERT_TRUE(r) << row.name << ": " << r.error();
            EXPECT_EQ(box.read("git/cmd/git.exe"), "hi\n");
        }
        // Whether the installer succeeds or fails, no download.exe may remain in the target
        // folder.
        EXPECT_FALSE(fs::exists(box.path("git/download.exe"))) << row.name;
    }
}

} // namespace
} // namespace tillgrove::services
