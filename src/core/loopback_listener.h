#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace tillgrove::core
{

// Opens the acceptor as a listener on 127.0.0.1 and the port (0: one the system picks), with room for
// `backlog` connections not yet accepted. SO_REUSEADDR is set: on Linux it still refuses a second live
// listener on the port and only lets a restarted server bind while connections of its predecessor
// linger in TIME_WAIT.
inline boost::system::error_code
listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, int backlog = 128)
{
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
    {
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
    if (!ec)
    {
        acceptor.bind(endpoint, ec);
    }
    if (!ec)
    {
        acceptor.listen(backlog, ec);
    }
    return ec;
}

} // namespace tillgrove::core
