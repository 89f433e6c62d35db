#include "platform/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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

std::size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refusal keeps the current limit, which is what the caller then sizes itself by.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace tillgrove::platform
