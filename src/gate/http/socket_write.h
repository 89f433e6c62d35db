#pragma once

// Writes to a connection's socket that skip the scheduler when the socket takes the bytes at once.

#include <array>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{

// Writes what the socket takes of both buffers at once, without waiting: a small write on loopback
// nearly always goes whole, and then costs no trip through the scheduler. The bytes written; a socket
// with no room now is no error.
[[nodiscard]] std::size_t write_at_once(boost::asio::ip::tcp::socket& socket,
                                        std::array<boost::asio::const_buffer, 2> const& buffers,
                                        boost::beast::error_code& ec);
// Writes the rest of both buffers, past the first `written` bytes, as the socket takes it. With the
// connection's watch given, every wait must end with bytes taken within WriteDeadline (WriteWait).
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code>
write_rest(boost::asio::ip::tcp::socket& socket,
           std::array<boost::asio::const_buffer, 2> const& buffers,
           std::size_t written,
           WatchedConnection* watched = nullptr);

} // namespace tillgrove::gate
