#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "services/parts.h"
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

    // A download of the served path with the digest of `file` (the served file when none).
    [[nodiscard]] services::Download download(std::string const& path,
                                              std::string version,
                                              std::optional<std::string> kind,
                                              std::optional<std::filesystem::path> file = std::nullopt) const;

    // Requests the server has had so far.
    [[nodiscard]] std::size_t fetches() const;

  private:
    nlohmann::json rules_ = nlohmann::json::array();
};

} // namespace tillgrove::test
