/*
 * Tests the parts layer: reading the built-in manifest of downloads for each platform and the
 * rules of its reader, the text helpers that pull a version out of a program's answer or a
 * package.json, where each part lives in a data folder, and installed_versions, which starts each
 * installed program or reads its package.json and keeps only answers that count. The
 * InstalledVersionsTest fixture lays fake parts into a sandbox as small shell scripts and JSON
 * files. A VersionProbes object handed to repeated calls remembers successful probes, so an
 * unchanged program is not started again. The last test runs only when TG_ENGINE_DIR names a real
 * engine install.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "services/parts.h"
#include "support/real_engine.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

TEST(Parts, TheBuiltInManifestReadsForEveryPlatform)
{
    // parts_manifest() gives the entry for the platform the tests run on, a Linux x64 one here
    // (tar.gz Node, no git); parse_manifest with a platform key reads any other entry of the same
    // text.
    auto const parts = parts_manifest();
    EXPECT_EQ(parts.node.version, "v24.22.1");
    EXPECT_EQ(parts.node.url, "https://nodejs.org/dist/v24.22.1/node-v24.22.1-linux-x64.tar.gz");
    EXPECT_EQ(archive_kind(parts.node), ArchiveKind::TarGz);
    EXPECT_EQ(parts.connector.version, "2026.10.5");
    EXPECT_EQ(archive_kind(parts.connector), ArchiveKind::Exe);
    // git is absent on this platform but present, as a self-extracting archive, in the windows-x64
    // entry below.
    EXPECT_EQ(parts.git, std::nullopt);
    EXPECT_EQ(parts.engine, (Package{"@cloudcli-ai/cloudcli", "1.37.5"}));
    EXPECT_EQ(parts.viewer, (Package{"@novnc/novnc", "1.7.0"}));

    auto const windows = parse_manifest(manifest_text(), "windows-x64");
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(archive_kind(windows->node), ArchiveKind::Zip);
    ASSERT_TRUE(windows->git);
    EXPECT_EQ(windows->git->version, "2.56.0.windows.4");
    EXPECT_EQ(archive_kind(*windows->git), ArchiveKind::Sfx);
    EXPECT_TRUE(windows->connector.url.ends_with("/cloudflare/cloudflared/releases/download/2026.10.5/"
                                                 "cloudflared-windows-amd64.exe"));
    auto const mac = parse_manifest(manifest_text(), "macos-arm64");
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(archive_kind(mac->connector), ArchiveKind::TarGz);

    // No digest is made up: every one is either pinned (64 hex digits) or marked unpinned.
    for (auto const* p : {&parts, &*windows, &*mac})
    {
        // Only node and connector carry a digest; engine and viewer are packages named by name and
        // version alone.
        for (auto const* d : {&p->node, &p->connector})
        {
            // The url is printed on failure so the offending download can be found in the
            // manifest.
            EXPECT_TRUE(d->sha256 == UnpinnedDigest || d->sha256.size() == 64) << d->url;
        }
    }
}

TEST(Parts, ManifestReaderRules)
{
    // One manifest text, read with the platform key "k", and the error prefix it must give, if
    // any.
    struct Row
    {
        char const* name;
        char const* text;
        // Only a prefix is compared, since the rest of the message comes from the JSON reader.
        std::optional<std::string> error_prefix; // none: reads
    };
    // In the array form the parts stand in the order node, connector, git, engine, viewer, a
    // download as [version, url, sha256] with an optional fourth kind, and a package as [name,
    // version]. The reader accepts a short upper-case digest such as "AB", so the 64-digit rule of
    // the test above holds only for the built-in manifest.
    std::array<Row, 8> const rows{{
        {"array forms, kind left out, git absent",
         R"({"k": [["v1", "u", "AB"], ["v2", "u2", "cd", "exe"], null, ["e", "1"], ["w", "2"]]})",
         std::nullopt},
        {"extra keys are ignored",
         R"({"k": {"x": 0, "node": {"version": "v", "url": "u", "sha256": "s", "kind": null, "y": 1},
             "connector": ["v", "u", "s"], "engine": ["e", "1"], "viewer": ["w", "2"]}})",
         std::nullopt},
        {"a Download of two values",
         R"({"k": [["v1", "u"], ["v", "u", "s"], null, ["e", "1"], ["w", "2"]]})",
         "parts.json is valid: "},
        {"a repeated key",
         R"({"k": {"node": ["v", "u", "s"], "node": ["v", "u", "s"], "connector": ["v", "u", "s"],
             "engine": ["e", "1"], "viewer": ["w", "2"]}})",
         "parts.json is valid: "},
        {"a missing part",
         R"({"k": {"node": ["v", "u", "s"], "engine": ["e", "1"], "viewer": ["w", "2"]}})",
         "parts.json is valid: "},
        {"no entry for the platform", R"({})", "parts.json has no k"},
        {"trailing text", R"({} x)", "parts.json is valid: "},
        {"other kinds",
         R"({"k": [["v", "u", "s", "rar"], ["v", "u", "s", "ZIP"], null, ["e", "1"], ["w", "2"]]})",
         std::nullopt},
    }};
    for (auto const& row : rows)
    {
        // Every row uses the same platform key, so "{}" exercises the missing-entry message.
        auto const parts = parse_manifest(row.text, "k");
        if (!row.error_prefix)
        {
            EXPECT_TRUE(parts) << row.name << ": " << parts.error();
            if (parts)
            {
                // Every reading row gives node a kind that is left out, null or "rar", and each
                // must come out as TarGz.
                EXPECT_EQ(archive_kind(parts->node), ArchiveKind::TarGz) << row.name;
            }
        }
        else
        {
            // ASSERT rather than EXPECT: calling error() on a result that did read would not be
            // valid, so the test stops first.
            ASSERT_FALSE(parts) << row.name;
            EXPECT_TRUE(parts.error().starts_with(*row.error_prefix)) << row.name << ": " << parts.error();
        }
    }
}

TEST(Parts, TextHelpers)
{
    // The third word is taken after splitting on runs of blanks, spaces or tabs (next line); fewer
    // than three words give nothing.
    EXPECT_EQ(third_word("cloudflared version 2026.10.5 (built 2026-10-01-0000 UTC)"), "2026.10.5");
    EXPECT_EQ(third_word("git  version\t2.56.0.windows.4"), "2.56.0.windows.4");
    EXPECT_EQ(third_word("cloudflared 2026.10.5"), std::nullopt);
    // The version string is returned untrimmed; a non-string version, a top level that is not an
    // object, or text that isn't JSON gives nothing.
    EXPECT_EQ(package_version(R"({"version": " 1.0 "})"), " 1.0 ");
    EXPECT_EQ(package_version(R"({"version": 1})"), std::nullopt);
    EXPECT_EQ(package_version(R"(["version"])"), std::nullopt);
    EXPECT_EQ(package_version("{"), std::nullopt);
}

class InstalledVersionsTest : public ::testing::Test
{
  protected:
    // Writes an executable shell script at a path relative to the sandbox, standing in for a real
    // program the probe will start.
    void script(std::string const& name, std::string const& body)
    {
        sandbox_.write(name, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(sandbox_.path(name), std::filesystem::perms::owner_all);
    }

    test::Sandbox sandbox_;
    // Declared after sandbox_ so the sandbox's root exists when the data folder is built from it;
    // false selects the non-Windows layout (see the Paths test).
    core::DataDir data_{sandbox_.root(), false};
};

TEST_F(InstalledVersionsTest, NothingInstalledGivesNothing)
{
    EXPECT_TRUE(installed_versions(data_).empty());
}

TEST_F(InstalledVersionsTest, ReadsEveryPart)
{
    // A chatty stderr must not block the probe.
    script("runtime/node/bin/node", "head -c 300000 /dev/zero >&2; printf 'v24.22.1\\n'");
    script("connector/cloudflared", "echo \"cloudflared version 2026.10.5 (built 2026-10-01-0000 UTC)\"");
    sandbox_.write("engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"name": "x", "version": "1.37.3"})");
    sandbox_.write("engine/node_modules/@novnc/novnc/package.json", R"({"version": " 1.7.0 "})");
    // The engine's version is read beside other keys, and the viewer's keeps its spaces.
    EXPECT_EQ(installed_versions(data_),
              (InstalledVersions{
                  {"connector", "2026.10.5"}, {"engine", "1.37.3"}, {"node", "v24.22.1"}, {"viewer", " 1.7.0 "}}));
}

TEST_F(InstalledVersionsTest, AnswersThatDoNotCount)
{
    // A nonzero exit discards an answer that is otherwise good; the next three lines give too few
    // words, a non-string version and an array at the top.
    script("runtime/node/bin/node", "echo v24.22.1; exit 1");
    script("connector/cloudflared", "echo cloudflared 2026.10.5");
    sandbox_.write("engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"version": 1})");
    sandbox_.write("engine/node_modules/@novnc/novnc/package.json", R"([{"version": "1.7.0"}])");
    EXPECT_TRUE(installed_versions(data_).empty());
}

TEST_F(InstalledVersionsTest, AHungProbeIsGivenUpAndTheOthersStillCount)
{
    // The probe must give up long before 300 seconds, and the connector's answer must still be
    // reported.
    script("runtime/node/bin/node", "sleep 300");
    script("connector/cloudflared", "echo \"cloudflared version 2026.10.5 (built 2026-10-01-0000 UTC)\"");
    EXPECT_EQ(installed_versions(data_), (InstalledVersions{{"connector", "2026.10.5"}}));
}

// The heartbeat asks every minute: a program is started again only once its file has changed, and a
// probe that failed is not remembered.
TEST_F(InstalledVersionsTest, RememberedProbesStartAProgramAgainOnlyOnceItsFileChanged)
{
    // Each start of the fake node appends a line here, so the line count is the number of starts.
    auto const runs = sandbox_.path("runs");
    auto const node = [&](std::string const& answer, int code)
    {
        script("runtime/node/bin/node",
               "echo run >>'" + runs.string() + "'; echo " + answer + "; exit " + std::to_string(code));
    };
    auto const count = [&]
    {
        auto const text = core::read_text(runs);
        // No file yet means the program was never started.
        return text ? std::count(text->begin(), text->end(), '\n') : 0;
    };
    VersionProbes probes;

    node("v24.22.1", 0);
    EXPECT_EQ(installed_versions(data_, probes), (InstalledVersions{{"node", "v24.22.1"}}));
    EXPECT_EQ(installed_versions(data_, probes), (InstalledVersions{{"node", "v24.22.1"}}));
    EXPECT_EQ(count(), 1) << "asked again though unchanged";

    // Same size, another modification time: an update unpacked over the old one.
    auto const modified = std::filesystem::last_write_time(node_path(data_));
    node("v24.22.2", 0);
    std::filesystem::last_write_time(node_path(data_), modified + std::chrono::seconds(1));
    EXPECT_EQ(installed_versions(data_, probes), (InstalledVersions{{"node", "v24.22.2"}}));
    EXPECT_EQ(count(), 2);

    // A failing program is started on each call: 2 earlier starts plus 2 now make 4.
    node("v24.22.3", 1);
    EXPECT_TRUE(installed_versions(data_, probes).empty());
    EXPECT_TRUE(installed_versions(data_, probes).empty());
    EXPECT_EQ(count(), 4) << "a failed probe was remembered";

    // With the program gone nothing is reported, whatever was probed before.
    std::filesystem::remove(node_path(data_));
    EXPECT_TRUE(installed_versions(data_, probes).empty());
}

TEST(Parts, Paths)
{
    // The second argument selects the Windows names: node.exe directly under runtime/node and
    // cloudflared.exe.
    core::DataDir const linux_data{"/d", false};
    core::DataDir const windows_data{"/d", true};
    EXPECT_EQ(node_path(linux_data), "/d/runtime/node/bin/node");
    EXPECT_EQ(connector_path(linux_data), "/d/connector/cloudflared");
    EXPECT_EQ(node_path(windows_data), "/d/runtime/node/node.exe");
    EXPECT_EQ(connector_path(windows_data), "/d/connector/cloudflared.exe");
    // git's path names git.exe even with the non-Windows layout.
    EXPECT_EQ(git_path(linux_data), "/d/git/cmd/git.exe");
}

TEST_F(InstalledVersionsTest, RealParts)
{
    char const* install = std::getenv("TG_ENGINE_DIR");
    if (install == nullptr || *install == '\0')
    {
        GTEST_SKIP() << "TG_ENGINE_DIR is not set";
    }
    // Lays the real install named by TG_ENGINE_DIR into the sandbox; the connector stays a script.
    ASSERT_TRUE(test::lay_engine_install(install, sandbox_.root()));
    script("connector/cloudflared", "echo 'cloudflared version 2026.10.5 (built 2026-10-01-0000 UTC)'");

    // The expected node version is what /usr/bin/node answers, trimmed, which the laid-out node
    // must match.
    platform::ProcessSpec node;
    node.program = "/usr/bin/node";
    node.args = {"--version"};
    auto const answer = platform::run_captured(node);
    ASSERT_TRUE(answer);
    auto const node_version = std::string(core::trim_white_space(answer->out));

    EXPECT_EQ(installed_versions(data_),
              (InstalledVersions{
                  {"connector", "2026.10.5"}, {"engine", "1.37.3"}, {"node", node_version}, {"viewer", "1.7.0"}}));
}

} // namespace
} // namespace tillgrove::services
