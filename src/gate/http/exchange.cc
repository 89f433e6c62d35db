/*
 * Serves one request's body on demand from the connection's socket, buffer and parser, answering
 * "100 Continue" once before the first body read. Every body read marks body_read_.
 * read_body_start and read_body_piece let a caller take the body in steps. read_unproven_body adds
 * the watch's deadline and memory accounting around the same piece loop. take_connection moves the
 * socket, buffer and slot out for an upgraded route.
 */
#include "gate/http/exchange.h"

#include <array>

#include "gate/http/head_reader.h"
#include "gate/http/socket_write.h"
#include "gate/http/target.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Exchange::Exchange(net::ip::tcp::socket& stream,
                   beast::flat_buffer& buffer,
                   RequestParser& parser,
                   KeyMemo& key_memo,
                   ConnectionSlot& slot,
                   WatchedConnection* watched)
    : stream_(stream)
    , buffer_(buffer)
    , parser_(parser)
    , key_memo_(key_memo)
    , slot_(slot)
    , watched_(watched)
{
}

std::string_view Exchange::path() const
{
    return split_target(head().target()).path;
}

net::awaitable<base::Result<void>> Exchange::send_continue()
{
    // A client that asks for "100 Continue" waits for it before it sends the body.
    if (!continue_sent_ && head().expects_continue())
    {
        // Marked before the write, so a later body read never sends it a second time, even after
        // this write failed.
        continue_sent_ = true;
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<net::const_buffer, 2> const out{net::buffer(Continue), net::const_buffer()};
        if (auto ec = co_await write_rest(stream_, out, 0, watched_))
        {
            co_return base::fail(ec.message());
        }
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<bool>> Exchange::read_body_start(std::size_t limit)
{
    body_read_ = true;
    // Checked only between pieces, so the body can pass `limit` by up to one read: with limit 64
    // KiB and 8 KiB reads, it stops once 64 KiB or more are held.
    while (!parser_.is_done() && parser_.body().size() < limit)
    {
        auto piece = co_await read_body_piece();
        if (!piece)
        {
            co_return piece;
        }
    }
    co_return parser_.is_done();
}

net::awaitable<base::Result<bool>> Exchange::read_body_piece()
{
    body_read_ = true;
    if (parser_.is_done())
    {
        co_return true;
    }
    // Sent only here, when bytes are actually wanted: a request whose body is never read gets no
    // "100 Continue".
    if (auto sent = co_await send_continue(); !sent)
    {
        co_return tl::unexpected(sent.error());
    }
    if (auto ec = co_await read_body_some(stream_, buffer_, parser_))
    {
        co_return base::fail(ec.message());
    }
    co_return parser_.is_done();
}

net::awaitable<base::Result<std::string>> Exchange::read_body()
{
    body_read_ = true;
    if (!parser_.is_done())
    {
        if (auto sent = co_await send_continue(); !sent)
        {
            co_return tl::unexpected(sent.error());
        }
        while (!parser_.is_done())
        {
            if (auto ec = co_await read_body_some(stream_, buffer_, parser_))
            {
                co_return base::fail(ec.message());
            }
        }
    }
    // Moves the body out of the parser, which is why the body is read only once per request.
    co_return std::move(parser_.body());
}

net::awaitable<base::Result<std::string>> Exchange::read_unproven_body()
{
    if (watched_ == nullptr)
    {
        co_return co_await read_body();
    }
    body_read_ = true;
    auto& watch = watched_->watch;
    auto& entry = watched_->entry;
    watch.wait_unproven(entry, BodyDeadline);
    struct Proven
    {
        WatchedConnection& watched;
        // Ends the unproven state on every way out of this coroutine, errors included.
        ~Proven() { watched.watch.stop_unproven(watched.entry); }
    } proven{*watched_};
    while (!parser_.is_done())
    {
        auto piece = co_await read_body_piece();
        if (!piece)
        {
            co_return tl::unexpected(piece.error());
        }
        // Re-reported after each piece, so the watch sees the held memory grow with the body and
        // its buffer.
        watch.hold(entry, parser_.body().capacity() + buffer_.capacity());
    }
    co_return std::move(parser_.body());
}

std::optional<std::string> Exchange::body_at_hand()
{
    if (!parser_.is_done())
    {
        return std::nullopt;
    }
    // Set only when a whole body is handed over; a none result leaves the body unread.
    body_read_ = true;
    return std::move(parser_.body());
}

void Exchange::answered(bool keep_alive)
{
    answered_ = true;
    keep_alive_after_ = keep_alive;
}

TakenConnection Exchange::take_connection()
{
    taken_ = true;
    // The socket, buffer and slot are moved out, so this exchange must not use stream() or
    // buffer() afterwards.
    return TakenConnection{
        std::move(stream_), std::move(buffer_), std::move(slot_), watched_ != nullptr ? &watched_->watch : nullptr};
}

} // namespace tillgrove::gate
