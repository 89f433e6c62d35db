#include "support/parts_server.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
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
    parts.node = download("/node.tar.gz", "v9.9.9", std::nullopt);
    parts.connector = download("/cloudflared", "2026.10.5", "exe");
    parts.engine = {"@cloudcli-ai/cloudcli", "1.37.5"};
    parts.viewer = {"@novnc/novnc", "1.7.0"};
}

void PartsServer::serve(std::string const& path, std::filesystem::path const& file, json extra)
{
    extra["path"] = path;
    extra["file"] = file.string();
    rules_.insert(rules_.begin(), extra);
    server.set_script({{"rules", rules_}});
}

services::Download PartsServer::download(std::string const& path,
                                         std::string version,
                                         std::optional<std::string> kind,
                                         std::optional<std::filesystem::path> file) const
{
    auto const source = file ? *file : files.path(path.substr(1));
    auto digest = core::sha256_file_hex(source);
    if (!digest)
    {
        ADD_FAILURE() << source << ": " << digest.error().message;
    }
    return services::Download{std::move(version), server.origin() + path, digest ? *digest : "", std::move(kind)};
}

std::size_t PartsServer::fetches() const
{
    return server.requests().size();
}

} // namespace tillgrove::test
