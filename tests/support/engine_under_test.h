#pragma once

// The real engine (the npm package installed under TG_ENGINE_DIR) for tests, and a recording relay
// that sits between a client and a server on 127.0.0.1 and keeps every byte that passes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "support/child_process.h"

namespace tillgrove::test
{

class EngineUnderTest
{
  public:
    // TG_ENGINE_DIR, or none when the variable is not set (tests then skip; a set but broken folder
    // makes them fail).
    static std::optional<std::filesystem::path> install_dir();

    // `scratch` holds the engine's HOME and log; the workspaces folder goes under /var/tmp, since the
    // engine refuses workspaces under /tmp.
    EngineUnderTest(std::filesystem::path install, std::filesystem::path scratch);
    ~EngineUnderTest();
    EngineUnderTest(EngineUnderTest const&) = delete;
    EngineUnderTest& operator=(EngineUnderTest const&) = delete;

    // Starts the engine on 127.0.0.1:port with that database, optionally under faketime (e.g. "+4d"),
    // and waits until it answers (30 s at most).
    [[nodiscard]] core::Result<void> start(std::uint16_t port,
                                           std::filesystem::path const& database,
                                           std::optional<std::string> const& faketime = std::nullopt);
    void stop();

    // POST /api/auth/register for the user "tillgrove".
    [[nodiscard]] core::Result<void> register_account(std::string const& password);

    std::uint16_t port() const { return port_; }
    std::filesystem::path const& workspaces() const { return workspaces_; }
    std::string log() const;

  private:
    std::filesystem::path install_;
    std::filesystem::path scratch_;
    std::filesystem::path workspaces_;
    std::uint16_t port_ = 0;
    ChildProcess process_;
};

// Relays TCP connections from its own port to 127.0.0.1:target, keeping what passes each way, one log
// per connection.
class RecordingRelay
{
  public:
    explicit RecordingRelay(std::uint16_t target);
    ~RecordingRelay();
    RecordingRelay(RecordingRelay const&) = delete;
    RecordingRelay& operator=(RecordingRelay const&) = delete;

    std::uint16_t port() const { return port_; }
    // Every connection's bytes toward the target (or back), connections separated by "\n--\n".
    std::string upstream() const;
    std::string downstream() const;
    // How often the text occurs in the bytes toward the target, counted per connection.
    std::size_t count_upstream(std::string_view text) const;

  private:
    struct Logs
    {
        std::string up;
        std::string down;
    };

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::uint16_t target_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Logs>> logs_;
    std::thread thread_;
};

// One plain HTTP/1.1 exchange on a new connection to 127.0.0.1:port; the answer's status and body.
struct PlainAnswer
{
    unsigned status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};
[[nodiscard]] core::Result<PlainAnswer> plain_request(std::uint16_t port,
                                                      std::string const& method,
                                                      std::string const& target,
                                                      std::vector<std::pair<std::string, std::string>> const& headers,
                                                      std::string const& body = {});

} // namespace tillgrove::test
