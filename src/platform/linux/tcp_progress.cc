/*
 * Reads how many sent bytes a TCP socket's peer has acknowledged, from the kernel's TCP_INFO
 * record.
 */
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net.h"

namespace tillgrove::platform
{

std::optional<std::uint64_t> bytes_acknowledged(int native_socket)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    // The kernel fills only the part of tcp_info it knows and reports that length in `size`; a
    // record ending before tcpi_bytes_acked counts as unreadable.
    if (::getsockopt(native_socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

} // namespace tillgrove::platform
