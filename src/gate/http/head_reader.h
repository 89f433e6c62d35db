#pragma once

// Reading an HTTP head straight from a socket, for both sides the gate reads heads from: a phone's
// request and the engine's answer. One loop serves both; each side has its own limit on a head's size
// and its own read size.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{

class RequestParser;
class EngineAnswerParser;

// The most bytes an engine answer's head may have. Larger than a request's: the engine may set several
// cookies at once, and a phone's browser takes answer heads of up to 256 KiB, so any head it would take
// gets through; bounded all the same, as a broken engine must not fill the gate's memory.
inline constexpr std::size_t EngineHeadLimit = 256 * 1024;

// Each reads until the parser has a whole head, straight from the socket; what arrived past the head
// stays in the buffer, which grows to at most the head's limit and one read. The error is the
// socket's, the parser's (header_limit for a head past its side's limit), or end_of_stream when the
// peer closed before sending anything.
//
// A phone's request head: at most RequestHeaderLimit bytes (request_head.h). With its connection's
// watch given, the head must be whole within HeadDeadline once its first byte is there, and an
// unfinished head's buffer counts as held by the connection (ConnectionWatch::hold).
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> read_head(boost::asio::ip::tcp::socket& socket,
                                                                         boost::beast::flat_buffer& buffer,
                                                                         RequestParser& parser,
                                                                         WatchedConnection* watched = nullptr);
// The head of the engine's answer, interim answers (1xx but 101) passed over: at most EngineHeadLimit
// bytes each.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code>
read_head(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, EngineAnswerParser& parser);

// The next piece of a phone's request body: the parser takes what the buffer holds, and when that is
// nothing new, what one read from the socket brings. The buffer stays bounded: bytes that wait for the
// end of a chunk's framing are limited by RequestParser::put_body. The error is the socket's or the
// parser's, partial_message when the peer closed before the body's end.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code>
read_body_some(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser);

} // namespace tillgrove::gate
