#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"
#include "support/child_process.h"

namespace tillgrove::test
{

// The real engine from the cached install that TG_ENGINE_DIR names (scripts/engine-cache.sh), run
// on 127.0.0.1 as the supervisor would run it, in a process group of its own. Tests that need it
// skip when TG_ENGINE_DIR is unset and fail when it is set but the engine does not come up.
class RealEngine
{
  public:
    struct Options
    {
        // The engine's data: engine/auth.db (DATABASE_PATH), home/ (its HOME), workspaces/
        // (WORKSPACES_ROOT) and engine.log (its output). Must exist.
        std::filesystem::path data;
        std::uint16_t port = 0; // 0: a free one
        // Put before "node" on the command line, for example {"faketime", "-f", "+4d"}.
        std::vector<std::string> wrapper;
        // Variables set (or removed with none) on top of the engine's environment.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };

    // The cached install, or none when TG_ENGINE_DIR is unset or empty.
    [[nodiscard]] static std::optional<std::filesystem::path> install_dir();

    // Starts the engine and waits until it answers /api/auth/status (up to `ready_limit`).
    [[nodiscard]] static base::Result<std::unique_ptr<RealEngine>>
    start(Options options, std::chrono::seconds ready_limit = std::chrono::seconds(60));

    RealEngine(RealEngine const&) = delete;
    RealEngine& operator=(RealEngine const&) = delete;
    ~RealEngine() = default;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path const& data() const { return options_.data; }
    std::filesystem::path log_path() const { return options_.data / "engine.log"; }

    // The last lines of the engine's output, for failure messages.
    [[nodiscard]] std::string log_tail() const;

    // Kills the engine's whole process group. Safe to call twice.
    void stop();

  private:
    RealEngine() = default;

    Options options_;
    std::uint16_t port_ = 0;
    ChildProcess process_;
};

// Sends one plain GET to 127.0.0.1:port and gives the status, or none when nothing answered within
// the limit.
[[nodiscard]] std::optional<int>
loopback_get_status(std::uint16_t port, std::string const& path, std::chrono::milliseconds limit);

// Lays the cached install into a data folder as an installation leaves it: Node.js at
// runtime/node/bin/node (this machine's) and the engine's packages at engine/node_modules. Fails when
// the install holds no engine, so that a set but broken cache fails the test rather than skipping it.
[[nodiscard]] ::testing::AssertionResult lay_engine_install(std::filesystem::path const& install,
                                                            std::filesystem::path const& data);

} // namespace tillgrove::test
