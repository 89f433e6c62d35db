#pragma once

// One request on a phone's (or the window's) connection, as a route sees it: the head at once, the
// body only when the route asks for it, and the connection itself for routes that stream their answer
// or take the connection over after an upgrade.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/result.h"
#include "gate/http/connection_slot.h"
#include "gate/http/connection_watch.h"
#include "gate/http/request_head.h"

namespace tillgrove::gate
{

// A connection handed over by an upgrade: the socket, the bytes already read past the request head and
// its place among the open connections.
struct TakenConnection
{
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer leftover;
    ConnectionSlot slot;
    // The watch of the connection's context, for the deadline of writes to the phone; null without one.
    ConnectionWatch* watch = nullptr;
};

// The phone key a connection's last request carried, with its digest. A phone sends the same key with
// every request of a kept-alive connection, and the digest is then not taken again. It lives as long as
// the connection, in its memory only.
struct KeyMemo
{
    std::string key;
    std::string digest;
};

// Lives for one request; used by one coroutine at a time (the connection's).
class Exchange
{
  public:
    // `watched`: the connection's place in its watch, for reading a body not yet authenticated.
    Exchange(boost::asio::ip::tcp::socket& stream,
             boost::beast::flat_buffer& buffer,
             RequestParser& parser,
             KeyMemo& key_memo,
             ConnectionSlot& slot,
             WatchedConnection* watched = nullptr);

    [[nodiscard]] RequestHead const& head() const { return parser_.head(); }
    // The target's path without the query; an empty path reads as "/".
    [[nodiscard]] std::string_view path() const;

    // Reads the whole body into memory, without a size limit, answering "100 Continue" first when the
    // request expects it. Once per request; the error is the reader's own text.
    [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> read_body();
    // read_body for a request not yet authenticated: the body must be whole within BodyDeadline, and
    // the connection counts as unproven meanwhile, its buffers held (see ConnectionWatch).
    [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> read_unproven_body();
    // The same without waiting when the body came whole with the head (or there is none); else none,
    // and read_body is still to be called.
    [[nodiscard]] std::optional<std::string> body_at_hand();
    // Reads the body into parser().body() piece by piece (answering "100 Continue" first when the
    // request expects it) until it is whole or holds `limit` bytes or more: true when whole. Then
    // read_body_piece reads the rest, a piece at a time, appended to what the caller left there.
    [[nodiscard]] boost::asio::awaitable<base::Result<bool>> read_body_start(std::size_t limit);
    [[nodiscard]] boost::asio::awaitable<base::Result<bool>> read_body_piece();
    [[nodiscard]] bool body_read() const { return body_read_; }

    // For routes that write their own answer (streamed): the connection and its read buffer.
    boost::asio::ip::tcp::socket& stream() { return stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }
    // The route has written its whole answer itself; the connection goes on only when keep_alive.
    void answered(bool keep_alive);
    [[nodiscard]] bool answered_itself() const { return answered_; }
    [[nodiscard]] bool keep_alive_after() const { return keep_alive_after_; }

    // The route takes the connection (after an upgrade); the connection loop ends without touching it.
    [[nodiscard]] TakenConnection take_connection();
    [[nodiscard]] bool taken() const { return taken_; }

    [[nodiscard]] RequestParser& parser() { return parser_; }
    [[nodiscard]] KeyMemo& key_memo() { return key_memo_; }
    // The connection's place in its watch, for writes that must make progress; null without a watch.
    [[nodiscard]] WatchedConnection* watched() const { return watched_; }

    // The request carried a phone's key or the control key that the gate took: its answer may be
    // written as slowly as the peer reads it, within WriteDeadline. A connection that showed no key
    // stays among those the cap and the memory budget may close while its answer waits.
    // `phone`: the id of the phone whose key it was, none for the control key.
    void key_shown(std::string phone = {})
    {
        key_shown_ = true;
        key_phone_ = std::move(phone);
    }
    [[nodiscard]] bool showed_key() const { return key_shown_; }
    [[nodiscard]] std::string const& key_phone() const { return key_phone_; }

  private:
    boost::asio::ip::tcp::socket& stream_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    KeyMemo& key_memo_;
    ConnectionSlot& slot_;
    WatchedConnection* watched_;
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> send_continue();

    bool body_read_ = false;
    bool continue_sent_ = false;
    bool answered_ = false;
    bool keep_alive_after_ = false;
    bool taken_ = false;
    bool key_shown_ = false;
    std::string key_phone_;
};

} // namespace tillgrove::gate
