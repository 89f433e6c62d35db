#pragma once

// A recording relay that sits between a client and a server on 127.0.0.1 and keeps every byte that
// passes, plain HTTP exchanges for tests, and what gate tests need around the real engine.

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

#include "base/result.h"

namespace tillgrove::test
{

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
[[nodiscard]] base::Result<PlainAnswer> plain_request(std::uint16_t port,
                                                      std::string const& method,
                                                      std::string const& target,
                                                      std::vector<std::pair<std::string, std::string>> const& headers,
                                                      std::string const& body = {});

// POST /api/auth/register on the engine at 127.0.0.1:port for the user "tillgrove".
[[nodiscard]] base::Result<void> register_engine_account(std::uint16_t port, std::string const& password);

// A folder under /var/tmp, removed with its contents at the end: the engine refuses workspaces under
// /tmp.
class VarTmpFolder
{
  public:
    VarTmpFolder();
    ~VarTmpFolder();
    VarTmpFolder(VarTmpFolder const&) = delete;
    VarTmpFolder& operator=(VarTmpFolder const&) = delete;
    std::filesystem::path const& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace tillgrove::test
