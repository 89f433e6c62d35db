#include "support/parts_server.h"

#include <cctype>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/http_client.h"
#include "support/archives.h"
#include "support/processes.h"

namespace tillgrove::test
{

using nlohmann::json;

char const* const FakeNpmScript = R"js(
const fs = require('fs'), path = require('path');
const args = process.argv.slice(2);
const mode = process.env.TG_FAKE_NPM || '';
if (mode === 'fail4') { process.stderr.write('a\nb\nc\nd\n'); process.exit(1); }
if (mode === 'silent') { process.exit(1); }
const prefix = args[args.indexOf('--prefix') + 1];
fs.writeFileSync(path.join(prefix, 'npm-call.json'), JSON.stringify({script: process.argv[1], args, path: process.env.PATH}));
for (const spec of args.slice(-2)) {
  const at = spec.lastIndexOf('@');
  const dir = path.join(prefix, 'node_modules', spec.slice(0, at));
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({version: spec.slice(at + 1)}));
}
)js";

PartsServer::PartsServer()
{
    // The fake node answers --version itself and hands every other call to the node found on this
    // machine, so the fake npm script really runs.
    auto const system_node = shell("command -v node | tr -d '\\n'");
    auto const node_archive = make_archive(
        files.path("node.tar.gz"),
        {{"format", "tar.gz"},
         {"entries",
          json::array({
              {{"name", "node-v9-linux-x64/bin/node"},
               {"mode", 0755},
               {"data",
                "#!/bin/sh\n[ \"$1\" = --version ] && { echo v9.9.9; exit 0; }\nexec " + system_node + " \"$@\"\n"}},
              {{"name", "node-v9-linux-x64/lib/node_modules/npm/bin/npm-cli.js"}, {"data", FakeNpmScript}},
              {{"name", "node-v9-linux-x64/bin/npm"},
               {"type", "symlink"},
               {"target", "../lib/node_modules/npm/bin/npm-cli.js"}},
          })}});
    files.write("cloudflared", "#!/bin/sh\necho cloudflared version 2026.10.5 '(built today)'\n");
    serve("/node.tar.gz", node_archive);
    serve("/cloudflared", files.path("cloudflared"));
    // Pinned to the digest of the file just written, so these downloads verify without any
    // publisher.
    parts.node = download("/node.tar.gz", "v9.9.9", std::nullopt);
    parts.connector = download("/cloudflared", "2026.10.5", "exe");
    parts.engine = {"@cloudcli-ai/cloudcli", "1.37.5"};
    parts.viewer = {"@novnc/novnc", "1.7.0"};
}

void PartsServer::serve(std::string const& path, std::filesystem::path const& file, json extra)
{
    extra["path"] = path;
    extra["file"] = file.string();
    serve_rule(std::move(extra));
}

void PartsServer::serve_rule(json rule)
{
    // Newest rule first, and the full list is sent to the server each time.
    rules_.insert(rules_.begin(), std::move(rule));
    server.set_script({{"rules", rules_}});
}

services::Download PartsServer::download(std::string const& path,
                                         std::string version,
                                         std::optional<std::string> kind,
                                         std::optional<std::filesystem::path> file) const
{
    // Without a file, the path maps to one by dropping the leading slash: /node.tar.gz reads
    // node.tar.gz in files.
    auto const source = file ? *file : files.path(path.substr(1));
    auto digest = core::sha256_file_hex(source);
    if (!digest)
    {
        ADD_FAILURE() << source << ": " << digest.error().message;
    }
    // A failed digest becomes an empty string after the test failure above, so the caller still
    // gets a Download.
    return services::Download{std::move(version), server.origin() + path, digest ? *digest : "", std::move(kind)};
}

std::string PartsServer::elsewhere_url(std::string const& path) const
{
    // Uses port 0 when there is no elsewhere server.
    return "https://localhost:" + std::to_string(elsewhere ? elsewhere->port() : 0) + path;
}

std::size_t PartsServer::fetches() const
{
    return fetched_paths().size();
}

std::vector<std::string> PartsServer::fetched_paths() const
{
    std::vector<std::string> out;
    for (auto const& request : server.requests())
    {
        // The main server's paths come first, then the elsewhere server's as full URLs. The order
        // across the two servers is therefore not the order of fetching.
        out.push_back(request["path"].get<std::string>());
    }
    if (elsewhere)
    {
        for (auto const& request : elsewhere->requests())
        {
            out.push_back(elsewhere_url(request["path"].get<std::string>()));
        }
    }
    return out;
}

services::DigestPublishers PartsServer::publishers() const
{
    // All three publishers point at this one server, under different path prefixes.
    return {server.origin() + "/dist/", server.origin() + "/releases/", server.origin() + "/api/"};
}

void PartsServer::publish(std::function<void(PartsServer&)> const& arrange)
{
    auto const digest_of = [this](char const* name)
    {
        auto digest = core::sha256_file_hex(files.path(name));
        EXPECT_TRUE(digest) << name;
        return digest ? *digest : std::string();
    };
    auto const other = core::sha256_hex("another file");
    // Only index 1 names the served archive and carries its real digest. The other lines give a
    // foreign digest to near-miss names (another platform, another extension, a sub-folder), so
    // only an exact name match finds the right line.
    list = {other + "  node-v9.9.9-darwin-arm64.tar.gz",
            digest_of("node.tar.gz") + "  node-v9.9.9-linux-x64.tar.gz",
            other + "  node-v9.9.9-linux-x64.tar.xz",
            other + "  win-x64/node-v9.9.9-linux-x64.tar.gz"};
    record = {{"tag_name", "2026.10.5"},
              {"assets",
               json::array({
                   {{"name", "cloudflared-darwin-arm64.tgz"}, {"digest", "sha256:" + other}},
                   {{"name", "cloudflared-linux-amd64"}, {"digest", "sha256:" + digest_of("cloudflared")}},
                   {{"name", "cloudflared-linux-amd64.deb"}, {"digest", "sha256:" + other}},
               })}};
    serve(NodePath, files.path("node.tar.gz"));
    serve(ConnectorPath, files.path("cloudflared"));
    parts.node.url = server.origin() + NodePath;
    // Unpinned, so the digests have to come from the list and the record.
    parts.node.sha256 = services::UnpinnedDigest;
    parts.connector.url = server.origin() + ConnectorPath;
    parts.connector.sha256 = services::UnpinnedDigest;
    // arrange runs after the defaults and before the list becomes text, so it can edit list or
    // record, or add rules of its own.
    if (arrange)
    {
        arrange(*this);
    }
    std::string text;
    for (auto const& line : list)
    {
        text += line + "\n";
    }
    // Behind every rule served before, so a case's own rule for the same path wins.
    rules_.push_back(json{{"path", NodeListPath}, {"body", text}});
    rules_.push_back(json{{"path", ConnectorRecordPath}, {"json", record}});
    server.set_script({{"rules", rules_}});
}

// NOLINTNEXTLINE(readability-function-size): one table of cases, a row each
std::vector<PublisherCase> publisher_cases()
{
    std::string const node_damaged = "The Node download was damaged or changed. Try again.";
    std::string const node_failed = "Couldn't download Node. Check your internet connection and try again.";
    std::string const connector_damaged = "The connector download was damaged or changed. Try again.";
    std::string const connector_failed = "Couldn't download connector. Check your internet connection and try again.";
    std::string const list = PartsServer::NodeListPath;
    std::string const node = PartsServer::NodePath;
    std::string const record = PartsServer::ConnectorRecordPath;
    std::string const connector = PartsServer::ConnectorPath;
    // Index 1 of the list and assets[1] of the record are the served files' entries, as publish
    // lays them out.
    auto const node_line = [](PartsServer& s) -> std::string&
    {
        return s.list[1];
    };
    auto const asset = [](PartsServer& s) -> json&
    {
        return s.record["assets"][1];
    };
    auto const upper = [](std::string text)
    {
        for (auto& c : text)
        {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    };
    // Each row gives a name, a change to the published data, the expected message (none meaning
    // success) and a list of paths. The paths stop at the first step meant to fail; a broken list,
    // for example, ends them before the node file.
    return {
        {"both published", [](PartsServer&) {}, std::nullopt, {list, node, record, connector}},
        {"digests published in upper case",
         [=](PartsServer& s)
         {
             // The first 64 characters of a list line are the hex digest, and only those are
             // upper-cased.
             node_line(s) = upper(node_line(s).substr(0, 64)) + node_line(s).substr(64);
             // substr(7) skips the "sha256:" prefix, so only the hex part is upper-cased.
             asset(s)["digest"] = "sha256:" + upper(asset(s)["digest"].get<std::string>().substr(7));
         },
         std::nullopt,
         {list, node, record, connector}},
        {"a list without the file", [](PartsServer& s) { s.list.erase(s.list.begin() + 1); }, node_damaged, {list}},
        {"two lines for the file", [=](PartsServer& s) { s.list.push_back(node_line(s)); }, node_damaged, {list}},
        {"the file's line with one space", [=](PartsServer& s) { node_line(s).erase(64, 1); }, node_damaged, {list}},
        {"the file's line with a short digest",
         [=](PartsServer& s) { node_line(s).erase(0, 1); },
         node_damaged,
         {list}},
        {"a wrong digest in the list",
         [=](PartsServer& s) { node_line(s).replace(0, 64, core::sha256_hex("changed")); },
         node_damaged,
         {list, node}},
        {"a record whose asset has no digest",
         [=](PartsServer& s) { asset(s)["digest"] = nullptr; },
         connector_damaged,
         {list, node, record}},
        {"a record without the asset",
         [](PartsServer& s) { s.record["assets"].erase(1); },
         connector_damaged,
         {list, node, record}},
        {"a wrong digest in the record",
         [=](PartsServer& s) { asset(s)["digest"] = "sha256:" + core::sha256_hex("changed"); },
         connector_damaged,
         {list, node, record, connector}},
        {"a list server that closes without an answer",
         [=](PartsServer& s) {
             s.serve_rule({{"path", list}, {"close", true}});
         },
         node_failed,
         {list}},
        // A client that followed it would reach the other host, and fail there on its certificate.
        {"a list that redirects over https to another host",
         [=](PartsServer& s)
         {
             // The other host serves a list holding the correct line, so only following the
             // redirect could lead to success.
             s.elsewhere = std::make_unique<PlatformStandIn>(
                 json{{"rules", {{{"path", list}, {"body", s.list[1] + "\n"}}}}}, 0, PlatformStandIn::Scheme::Https);
             s.serve_rule({{"path", list}, {"status", 302}, {"headers", {{"location", s.elsewhere_url(list)}}}});
         },
         node_failed,
         {list}},
        // Refused whole for its size, though the file's own line is in it.
        {"a list over 4 MiB",
         [](PartsServer& s)
         {
             // Counts each line plus its newline, the same way publish joins them.
             std::size_t size = 0;
             for (auto const& line : s.list)
             {
                 size += line.size() + 1;
             }
             auto const other = s.list[0].substr(0, 64);
             // Adds filler lines until the total first exceeds core::DigestListLimit. The text
             // ends up over the limit by at most one filler line, while the real line stays at
             // index 1.
             for (std::size_t i = 0; size <= core::DigestListLimit; ++i)
             {
                 s.list.push_back(other + "  node-v9.9.9-filler-" + std::to_string(i) + ".tar.gz");
                 size += s.list.back().size() + 1;
             }
         },
         node_damaged,
         {list}},
        {"a record answering 503",
         [=](PartsServer& s) {
             // A 503 on the record comes after the node steps completed, and it is expected as a
             // download failure of the connector.
             s.serve_rule({{"path", record}, {"status", 503}});
         },
         connector_failed,
         {list, node, record}},
        {"a pinned digest",
         [=](PartsServer& s)
         {
             // Pins node to the true digest, then spoils the list. The expected paths leave out
             // the list, so a pinned digest is used without fetching it.
             s.parts.node.sha256 = node_line(s).substr(0, 64);
             node_line(s).replace(0, 64, core::sha256_hex("changed"));
         },
         std::nullopt,
         {node, record, connector}},
    };
}

// Builds one member per publisher URL, each paired with the name of the environment variable that
// carries it.
PublishersEnv::PublishersEnv(services::DigestPublishers const& publishers)
    : node_dist_("TILLGROVE_NODE_DIST", publishers.node_dist)
    , releases_("TILLGROVE_RELEASES", publishers.releases)
    , releases_api_("TILLGROVE_RELEASES_API", publishers.releases_api)
{
}

} // namespace tillgrove::test
