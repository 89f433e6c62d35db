#pragma once

#include <chrono>

namespace tillgrove::platform
{

// Turns on TCP keep-alive on a connected socket with the idle time before the first probe. Errors are
// ignored: keep-alive only helps to notice a dead peer sooner.
void set_tcp_keepalive(int native_socket, std::chrono::seconds idle);

} // namespace tillgrove::platform
