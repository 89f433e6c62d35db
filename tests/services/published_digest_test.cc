// Reading the publishers' digests: which address publishes a download's digest, and the one digest a
// checksum list or a release record gives for a file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "services/published_digest.h"
#include "support/parts_server.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using nlohmann::json;

// Two well-formed lower-case digests of 64 hex digits each, distinct, so a row can tell which one
// it got.
std::string const A = std::string(32, 'a') + std::string(32, '0');
std::string const B = std::string(64, 'b');

TEST(PublishedDigest, SourcesOfDownloadAddresses)
{
    // Default publishers: the public addresses the rows below expect.
    DigestPublishers const publishers;
    struct Row
    {
        char const* name;
        char const* url;
        std::optional<DigestSource> source;
    };
    // Only a Node file directly in a version folder maps to that folder's SHASUMS256.txt, and only
    // a release download maps to the tag's release record with the asset's name; every other row,
    // whether over plain http, on a look-alike host, with a query, fragment, escape or climbing
    // segment, or a release asset in a sub-folder, gives nothing.
    std::vector<Row> const rows{
        {"node archive",
         "https://nodejs.org/dist/v24.22.1/node-v24.22.1-linux-x64.tar.gz",
         DigestSource{DigestFormat::ChecksumList,
                      "https://nodejs.org/dist/v24.22.1/SHASUMS256.txt",
                      "node-v24.22.1-linux-x64.tar.gz"}},
        {"release asset",
         "https://github.com/cloudflare/cloudflared/releases/download/2026.10.5/cloudflared-linux-amd64",
         DigestSource{DigestFormat::ReleaseRecord,
                      "https://api.github.com/repos/cloudflare/cloudflared/releases/tags/2026.10.5",
                      "cloudflared-linux-amd64"}},
        {"node file one folder deeper", "https://nodejs.org/dist/v24.22.1/win-x64/node.exe", std::nullopt},
        {"node folder itself", "https://nodejs.org/dist/v24.22.1/", std::nullopt},
        {"node over plain http", "http://nodejs.org/dist/v24.22.1/node.tar.gz", std::nullopt},
        {"another host", "https://example.com/dist/v24.22.1/node.tar.gz", std::nullopt},
        {"a host that only starts alike", "https://nodejs.org.example.com/dist/v1/node.tar.gz", std::nullopt},
        {"a query", "https://nodejs.org/dist/v24.22.1/node.tar.gz?x=1", std::nullopt},
        {"a fragment", "https://nodejs.org/dist/v24.22.1/node.tar.gz#x", std::nullopt},
        {"a percent escape", "https://nodejs.org/dist/v24.22.1/node%2Etar.gz", std::nullopt},
        {"a climbing segment", "https://nodejs.org/dist/../node.tar.gz", std::nullopt},
        {"a release page, not a download", "https://github.com/o/r/releases/tag/v1/asset", std::nullopt},
        {"a release asset in a sub-folder", "https://github.com/o/r/releases/download/v1/a/b", std::nullopt},
        {"an empty owner", "https://github.com//r/releases/download/v1/asset", std::nullopt},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(digest_source(row.url, publishers), row.source) << row.name;
    }

    // Bases given without their final slash are the same bases.
    DigestPublishers const loopback{"http://127.0.0.1:9/dist", "http://127.0.0.1:9/gh", "http://127.0.0.1:9/api"};
    EXPECT_EQ(digest_source("http://127.0.0.1:9/gh/o/r/releases/download/t/a", loopback),
              (DigestSource{DigestFormat::ReleaseRecord, "http://127.0.0.1:9/api/repos/o/r/releases/tags/t", "a"}));
    // "distx" is not under the "dist" base: bases match whole segments, not leading text.
    EXPECT_EQ(digest_source("http://127.0.0.1:9/distx/v1/a", loopback), std::nullopt);
}

TEST(PublishedDigest, TheOneLineOfAChecksumList)
{
    std::string const name = "node-v1-linux-x64.tar.gz";
    struct Row
    {
        char const* name;
        std::string list;
        std::optional<std::string> digest;
    };
    // A line counts only as exactly 64 hex digits, two spaces and the exact name; CR LF endings
    // are accepted and upper-case digits come back as written. The same name with a suffix or a
    // folder in front is another file, and a second line for the file, even an identical or a
    // malformed one, gives nothing at all.
    std::vector<Row> const rows{
        {"among others", B + "  node-v1-linux-x64.tar.xz\n" + A + "  " + name + "\n" + B + "  x\n", A},
        {"the last line without a break", B + "  other\n" + A + "  " + name, A},
        {"lines ending in CR LF", A + "  " + name + "\r\n" + B + "  other\r\n", A},
        {"upper-case digits", "ABCDEF" + A.substr(6) + "  " + name + "\n", "ABCDEF" + A.substr(6)},
        {"no line for the file", B + "  " + name + ".sig\n" + B + "  win-x64/" + name + "\n", std::nullopt},
        {"two lines for the file", A + "  " + name + "\n" + A + "  " + name + "\n", std::nullopt},
        {"one space", A + " " + name + "\n", std::nullopt},
        {"three spaces", A + "   " + name + "\n", std::nullopt},
        {"a binary marker", A + " *" + name + "\n", std::nullopt},
        {"63 digits", A.substr(1) + "  " + name + "\n", std::nullopt},
        {"65 digits", A + "0  " + name + "\n", std::nullopt},
        {"a letter past f", "g" + A.substr(1) + "  " + name + "\n", std::nullopt},
        {"a good line and a malformed one", A + "  " + name + "\n" + A + " " + name + "\n", std::nullopt},
        {"trailing blank after the name", A + "  " + name + " \n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(digest_in_list(row.list, name), row.digest) << row.name;
    }
}

TEST(PublishedDigest, TheAssetsDigestInAReleaseRecord)
{
    // One asset object; the size member stands for the other members a record carries, which are
    // ignored.
    auto asset = [](json name, json digest)
    {
        return json{{"name", std::move(name)}, {"digest", std::move(digest)}, {"size", 5}};
    };
    // Dumped to text, since digest_in_release reads the response body as text.
    auto record = [](json assets)
    {
        return json{{"tag_name", "2026.10.5"}, {"assets", std::move(assets)}}.dump();
    };
    struct Row
    {
        char const* name;
        std::string record;
        std::optional<std::string> digest;
    };
    // The digest must be "sha256:" with 64 hex digits and comes back without the prefix. An asset
    // whose name isn't text is skipped rather than spoiling the record. Two assets of the name, a
    // repeated "assets" key, a missing or non-list "assets", a list at the top or a body that
    // isn't JSON give nothing.
    std::vector<Row> const rows{
        {"among others", record({asset("a.deb", "sha256:" + B), asset("a", "sha256:" + A)}), A},
        {"no digest member", record({json{{"name", "a"}}}), std::nullopt},
        {"a null digest", record({asset("a", nullptr)}), std::nullopt},
        {"another algorithm", record({asset("a", "sha512:" + A)}), std::nullopt},
        {"no algorithm", record({asset("a", A)}), std::nullopt},
        {"a short digest", record({asset("a", "sha256:" + A.substr(1))}), std::nullopt},
        {"no such asset", record({asset("a.deb", "sha256:" + A)}), std::nullopt},
        {"two assets of the name", record({asset("a", "sha256:" + A), asset("a", "sha256:" + A)}), std::nullopt},
        {"a name that is not text", record({asset(1, "sha256:" + A), asset("a", "sha256:" + A)}), A},
        {"no assets", json{{"tag_name", "x"}}.dump(), std::nullopt},
        {"assets not a list", json{{"assets", {{"a", 1}}}}.dump(), std::nullopt},
        {"a list at the top", json::array({asset("a", "sha256:" + A)}).dump(), std::nullopt},
        {"a repeated key", R"({"assets": [], "assets": [{"name": "a", "digest": "sha256:)" + A + "\"}]}", std::nullopt},
        {"not JSON", "<html>rate limited</html>", std::nullopt},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(digest_in_release(row.record, "a"), row.digest) << row.name;
    }
}

// The maintainer's pin step reads the same digests as the installer and writes them into the
// manifest, keeping its layout; when one can't be read it changes nothing.
TEST(PinManifest, WritesThePublishersDigestsOrNothing)
{
    using ordered = nlohmann::ordered_json;
    // arrange alters what the server publishes before it publishes; pins says whether the script
    // must succeed.
    struct Row
    {
        char const* name;
        std::function<void(test::PartsServer&)> arrange;
        bool pins;
    };
    // The second row drops one line of the checksum list, the one for the served file as its name
    // says; the third makes the connector's release record answer 503.
    std::vector<Row> const rows{
        {"both published", {}, true},
        {"a list without the file", [](test::PartsServer& s) { s.list.erase(s.list.begin() + 1); }, false},
        {"a record answering 503",
         [](test::PartsServer& s) {
             s.serve_rule({{"path", test::PartsServer::ConnectorRecordPath}, {"status", 503}});
         },
         false},
    };
    for (auto const& row : rows)
    {
        // A fresh server and environment per row, so no row's publication leaks into another.
        test::PartsServer served;
        served.publish(row.arrange);
        // Points the script's publisher addresses at the served ones while this row runs.
        test::PublishersEnv publishers(served.publishers());
        // Writes a Download in version, url, sha256, kind order, kind only when set, so the dump
        // matches the layout the script must keep.
        auto entry = [](Download const& d)
        {
            ordered out{{"version", d.version}, {"url", d.url}, {"sha256", d.sha256}};
            if (d.kind)
            {
                out["kind"] = *d.kind;
            }
            return out;
        };
        // The "pinned-already" platform's node carries the digest B and an address no publisher
        // serves; the expected file below leaves it unchanged.
        ordered manifest{
            {"linux-x64",
             {{"node", entry(served.parts.node)},
              {"connector", entry(served.parts.connector)},
              {"git", nullptr},
              {"engine", {{"name", "@cloudcli-ai/cloudcli"}, {"version", "1.37.5"}}}}},
            {"pinned-already", {{"node", {{"version", "v1"}, {"url", "https://example.com/n"}, {"sha256", B}}}}},
        };
        test::Sandbox box;
        // Two-space indent and a final newline: the comparisons below are byte for byte, so the
        // script must keep this layout.
        auto const before = manifest.dump(2) + "\n";
        box.write("manifest.json", before);
        // Stderr is merged and the exit status appended, so both the message and the status are
        // read from one output.
        auto const output = test::shell("bash " TG_SOURCE_DIR "/scripts/pin-manifest.sh '" +
                                        box.path("manifest.json").string() + "' 2>&1; echo \"exit $?\"");
        if (!row.pins)
        {
            // One digest that can't be read leaves the whole file as it was, the other part
            // unpinned too.
            EXPECT_TRUE(output.ends_with("exit 1\n")) << row.name << ": " << output;
            EXPECT_NE(output.find("Nothing was pinned: "), std::string::npos) << row.name << ": " << output;
            EXPECT_EQ(box.read("manifest.json"), before) << row.name;
            continue;
        }
        EXPECT_TRUE(output.ends_with("exit 0\n")) << row.name << ": " << output;
        // The expected digests are computed here from the files the server serves.
        manifest["linux-x64"]["node"]["sha256"] = *core::sha256_file_hex(served.files.path("node.tar.gz"));
        manifest["linux-x64"]["connector"]["sha256"] = *core::sha256_file_hex(served.files.path("cloudflared"));
        EXPECT_EQ(box.read("manifest.json"), manifest.dump(2) + "\n") << row.name;
    }
}

} // namespace
} // namespace tillgrove::services
