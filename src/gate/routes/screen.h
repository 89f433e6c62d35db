#pragma once

// The remote screen under "/__screen": the page, the VNC server's status, the noVNC viewer's files and
// the WebSocket bridge to the VNC server on 127.0.0.1.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"

namespace tillgrove::gate
{

struct GateState;
class Exchange;

// The screen route; the router calls it once the phone's key and the pause were checked. None when
// the route answered on the connection itself (the WebSocket upgrade, whose bridge is then registered
// under `phone_id`).
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>>
screen_route(GateState& state, Exchange& exchange, std::string const& phone_id);

// True when a TCP connection to 127.0.0.1:port opens within 500 ms; it is closed again at once.
// Runs on the calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<bool> screen_answers(std::uint16_t port);

// The page document built into the program.
[[nodiscard]] std::string_view screen_page_document();

// The file to send for the rest of a "/__screen/novnc/" path (still percent-encoded): a regular file
// under the noVNC folder's "core" or "vendor", resolved with links followed and contained in the
// folder, or none. Touches the file system (blocking).
[[nodiscard]] std::optional<std::filesystem::path> novnc_file_path(std::filesystem::path const& novnc_dir,
                                                                   std::string_view rest);

// The content type sent for a noVNC file, by its case-sensitive extension.
[[nodiscard]] std::string_view content_type_for(std::filesystem::path const& file);

// Whether a "sec-websocket-protocol" value selects "binary": visible ASCII and tabs only, one item of
// its comma-separated list equal to "binary" once spaces and tabs are trimmed.
[[nodiscard]] bool selects_binary(std::optional<std::string_view> protocols);

// The "sec-websocket-accept" value for a key exactly as received (28 characters).
[[nodiscard]] std::string websocket_accept_value(std::string_view key);

} // namespace tillgrove::gate
