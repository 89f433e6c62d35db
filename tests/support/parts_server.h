#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/parts.h"
#include "services/published_digest.h"
#include "support/platform_stand_in.h"
#include "support/sandbox.h"

namespace tillgrove::test
{

// The npm stand-in inside the served Node.js: it records its call in <prefix>/npm-call.json and
// writes each package's package.json with the version asked for. TG_FAKE_NPM=fail4 makes it write
// the lines a, b, c and d to standard error and fail; TG_FAKE_NPM=silent makes it fail quietly.
extern char const* const FakeNpmScript;

// A loopback server with the parts of a manifest made at test time: a Node.js tar.gz (a top folder,
// bin/node running the system's node but answering "v9.9.9" to --version, the npm stand-in and the
// bin/npm link) and a connector program answering version 2026.10.5. `parts` points at them with
// their real digests.
class PartsServer
{
  public:
    PartsServer();

    Sandbox files;
    PlatformStandIn server;
    services::Parts parts;

    // Serves the file at the path (rules added later win), with extra rule keys.
    void
    serve(std::string const& path, std::filesystem::path const& file, nlohmann::json extra = nlohmann::json::object());

    // Answers requests with this stand-in rule (see tests/fakes/platform_service.py) before any other.
    void serve_rule(nlohmann::json rule);

    // A download of the served path with the digest of `file` (the served file when none).
    [[nodiscard]] services::Download download(std::string const& path,
                                              std::string version,
                                              std::optional<std::string> kind,
                                              std::optional<std::filesystem::path> file = std::nullopt) const;

    // Another host, on https, for a case whose answers send the client there (none until one makes it).
    // Any connection it gets counts as a fetch, also one whose handshake the client refused.
    std::unique_ptr<PlatformStandIn> elsewhere;
    // Its address as a redirect names it: https://localhost:<port><path>.
    [[nodiscard]] std::string elsewhere_url(std::string const& path) const;

    // Requests the server and `elsewhere` have had so far.
    [[nodiscard]] std::size_t fetches() const;
    // The paths of the server's requests so far, in order, then the addresses `elsewhere` was asked for
    // (its origin alone for a connection that ended in the handshake).
    [[nodiscard]] std::vector<std::string> fetched_paths() const;

    // The publishers' addresses on this server: /dist/, /releases/ and /api/.
    [[nodiscard]] services::DigestPublishers publishers() const;

    // Where the publishers serve the two downloads and their digests.
    static constexpr char const* NodePath = "/dist/v9.9.9/node-v9.9.9-linux-x64.tar.gz";
    static constexpr char const* NodeListPath = "/dist/v9.9.9/SHASUMS256.txt";
    static constexpr char const* ConnectorPath =
        "/releases/cloudflare/cloudflared/releases/download/2026.10.5/cloudflared-linux-amd64";
    static constexpr char const* ConnectorRecordPath = "/api/repos/cloudflare/cloudflared/releases/tags/2026.10.5";

    // Serves node and the connector where their publishers do, with the node checksum list and the
    // connector's release record (each holding the real digest among others'), and unpins both
    // digests in `parts`; `arrange` may change `list`, `record` and `parts` before the list and the
    // record are served. Call it once.
    void publish(std::function<void(PartsServer&)> const& arrange = {});
    // The checksum list's lines and the release record that publish() serves.
    std::vector<std::string> list;
    nlohmann::json record;

  private:
    nlohmann::json rules_ = nlohmann::json::array();
};

// One way the publishers can answer, for the installer's and the install command's tests: `arrange`
// changes a published server; `message` is the install's sentence (none: it succeeds); `fetched` the
// paths requested by the install, in order.
struct PublisherCase
{
    char const* name;
    std::function<void(PartsServer&)> arrange;
    std::optional<std::string> message;
    std::vector<std::string> fetched;
};
[[nodiscard]] std::vector<PublisherCase> publisher_cases();

// The publishers' addresses in the environment of this process while it lives, as tests builds read
// them (digest_publishers).
class PublishersEnv
{
  public:
    explicit PublishersEnv(services::DigestPublishers const& publishers);

  private:
    ScopedEnv node_dist_;
    ScopedEnv releases_;
    ScopedEnv releases_api_;
};

} // namespace tillgrove::test
