#pragma once

// Whether the computer's VNC server answers: the window's screen step and the gate's screen status
// ask the same way.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace tillgrove::services
{

// The VNC server's port on 127.0.0.1.
inline constexpr std::uint16_t VncPort = 5900;
inline constexpr std::chrono::milliseconds ScreenProbeLimit{500};

// True when a TCP connection to 127.0.0.1:port opens within the limit; it is closed again at once.
// Runs on the calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<bool> screen_answers(std::uint16_t port,
                                                          std::chrono::milliseconds limit = ScreenProbeLimit);

} // namespace tillgrove::services
