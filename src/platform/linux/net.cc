#include "platform/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tillgrove::platform
{

void set_tcp_keepalive(int native_socket, std::chrono::seconds idle)
{
    int on = 1;
    int seconds = static_cast<int>(idle.count());
    // Failures are ignored on purpose (see the header).
    (void)::setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

} // namespace tillgrove::platform
