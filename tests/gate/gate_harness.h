#pragma once

// An in-process gate on 127.0.0.1 and an ephemeral port, with a fake credential store and power
// facility, plus a small blocking HTTP client for talking to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gate/gate_state.h"
#include "support/fake_power.h"
#include "support/sandbox.h"

namespace tillgrove::test
{

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class GateHarness
{
  public:
    // Writes state.json with gate_port 0 (and the engine port given) unless state_json is given.
    explicit GateHarness(std::optional<std::string> state_json = std::nullopt, std::uint16_t engine_port = 9);
    ~GateHarness();
    GateHarness(GateHarness const&) = delete;
    GateHarness& operator=(GateHarness const&) = delete;

    // Starts the gate (the sandbox may be prepared before).
    void start();

    gate::GateState& state() { return *state_; }
    std::shared_ptr<gate::GateState> shared_state() const { return state_; }
    std::uint16_t port() const { return port_; }
    Sandbox& sandbox() { return sandbox_; }
    FakeSecretStore& store() { return store_; }
    std::shared_ptr<FakePower> power() { return power_; }
    // The contexts the gate serves on, each run by a thread of its own; their order is the watches'.
    std::size_t contexts() const { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }

    // Adds a phone to the running gate's list and gives its key.
    std::string add_phone(std::string const& name = "Test phone");

  private:
    Sandbox sandbox_;
    FakeSecretStore store_;
    std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
    // A context whose pending work can be dropped before it is destroyed.
    class Context : public boost::asio::io_context
    {
      public:
        using boost::asio::io_context::io_context;
        using boost::asio::io_context::shutdown;
    };
    // Like the real gate: several contexts, each run by one thread of its own.
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
    std::shared_ptr<gate::GateState> state_;
    std::vector<boost::asio::ip::tcp::acceptor> listeners_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// One blocking client connection to 127.0.0.1.
class Client
{
  public:
    explicit Client(std::uint16_t port);

    void send_raw(std::string_view bytes);
    // Reads one answer; none when the connection closed or failed first. `head_request` when the request
    // was HEAD (no body follows).
    std::optional<Response> read(bool head_request = false);
    // Sends a request and reads its answer.
    std::optional<Response> request(boost::beast::http::verb method,
                                    std::string const& target,
                                    std::vector<std::pair<std::string, std::string>> const& headers = {},
                                    std::string body = {});
    // True when the gate closed the connection (reads end of stream or an error within the wait).
    bool closed_within(std::chrono::milliseconds wait);
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

} // namespace tillgrove::test
