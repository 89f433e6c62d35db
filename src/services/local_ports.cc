#include "services/local_ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tillgrove::services
{

namespace net = boost::asio;

namespace
{

std::optional<std::uint16_t> try_bind(std::uint16_t port)
{
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    net::ip::tcp::endpoint const endpoint(net::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
    {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec)
    {
        acceptor.bind(endpoint, ec);
    }
    if (!ec)
    {
        acceptor.listen(128, ec);
    }
    if (ec)
    {
        return std::nullopt;
    }
    auto const bound = acceptor.local_endpoint(ec);
    if (ec)
    {
        return std::nullopt;
    }
    return bound.port();
}

} // namespace

std::uint16_t free_port(std::uint16_t preferred)
{
    if (auto p = try_bind(preferred))
    {
        return *p;
    }
    if (auto p = try_bind(0))
    {
        return *p;
    }
    return preferred;
}

std::optional<std::uint16_t> pick_gate_port(std::uint16_t first, std::uint16_t last, std::uint16_t engine_port)
{
    for (std::uint32_t p = first; p <= last; ++p)
    {
        auto const port = static_cast<std::uint16_t>(p);
        if (port != engine_port && try_bind(port) == port)
        {
            return port;
        }
    }
    return std::nullopt;
}

} // namespace tillgrove::services
