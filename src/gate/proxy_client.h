#pragma once

// The pooled plain-HTTP connections to the engine that phone requests are forwarded on. Loopback
// only and never through a proxy.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/result.h"

namespace tillgrove::gate
{

inline constexpr std::chrono::seconds ProxyIdleLimit{90};

// The proxy_client of GateState. Thread-safe; its lock is held only to take or give back a socket.
class ProxyClient
{
  public:
    ProxyClient(boost::asio::any_io_executor const& ex, std::uint16_t engine_port);
    ProxyClient(ProxyClient const&) = delete;
    ProxyClient& operator=(ProxyClient const&) = delete;

    // An idle pooled connection, or none. Connections idle past the limit are closed here.
    [[nodiscard]] std::optional<boost::asio::ip::tcp::socket> take_idle();

    // A new connection to the engine; the error is the system's own text.
    [[nodiscard]] boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> connect();

    // Puts a connection whose last answer was read whole back into the pool.
    void give_back(boost::asio::ip::tcp::socket socket);

    // Closes pooled connections that stayed idle past the limit; runs until the process ends.
    [[nodiscard]] boost::asio::awaitable<void> close_idle_connections();

    [[nodiscard]] std::size_t idle_count();

  private:
    struct Idle
    {
        boost::asio::ip::tcp::socket socket;
        std::chrono::steady_clock::time_point since;
    };

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::mutex mutex_;
    std::deque<Idle> idle_;
};

} // namespace tillgrove::gate
