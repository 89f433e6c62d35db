#include "services/local_ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/loopback_listener.h"

namespace tillgrove::services
{

namespace net = boost::asio;

namespace
{

// A true result from listen_on_loopback is taken as failure. For port 0, the port the system chose
// is read back from the bound endpoint.
std::optional<std::uint16_t> try_bind(std::uint16_t port)
{
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io);
    if (core::listen_on_loopback(acceptor, port))
    {
        return std::nullopt;
    }
    boost::system::error_code ec;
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
    // The 32-bit counter lets last be 65535 without wrapping, which a 16-bit counter would do
    // forever. If first is greater than last, nothing is tried.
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
