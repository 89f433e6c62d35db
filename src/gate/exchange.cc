/*
 * Handles the HTTP side of one phone connection's requests. split_target reduces a request target
 * to a path and a query. read_head feeds socket bytes to a parser until the head is complete,
 * starting the head deadline at the first byte. write_at_once tries a non-blocking write, and
 * write_rest finishes whatever it left. Exchange wraps one request on a socket, buffer and parser
 * it borrows, sends "100 Continue" once before reading any body, and records whether the body was
 * read, the request answered and the connection taken.
 */
#include "gate/exchange.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/read.hpp>

#include "core/async.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TargetParts split_target(std::string_view target)
{
    TargetParts parts;
    auto const q = target.find('?');
    if (q != std::string_view::npos)
    {
        // Only the first '?' splits; any later '?' stays in the query.
        parts.query = target.substr(q + 1);
    }
    auto path = target.substr(0, q);
    if (auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with("/"))
    {
        auto const slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    parts.path = path.empty() ? std::string_view("/") : path;
    return parts;
}

namespace
{

constexpr std::size_t HeadReadSize = 8 * 1024;

} // namespace

// Beast's own head reader goes through a composed operation for every read; this is the same loop
// without it, as every request head passes here.
net::awaitable<beast::error_code> read_head(net::ip::tcp::socket& socket,
                                            beast::flat_buffer& buffer,
                                            http::basic_parser<true>& parser,
                                            HeadDeadlineWatch* deadline)
{
    // When bytes are already in the buffer on entry, the head counts as started and this call sets
    // no deadline.
    bool head_started = buffer.size() > 0;
    for (;;)
    {
        if (buffer.size() > 0)
        {
            beast::error_code ec;
            // put returns how many bytes it used; the rest stays buffered for the next round.
            // need_more only means the head is not complete yet.
            auto const used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more)
            {
                co_return ec;
            }
            // Body bytes after the head stay in buffer for the body readers.
            if (parser.is_header_done())
            {
                co_return beast::error_code{};
            }
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(HeadReadSize), core::use_nothrow);
        // Committed before the error check, so bytes read along with an error are kept.
        buffer.commit(n);
        if (n > 0 && !head_started && deadline != nullptr)
        {
            head_started = true;
            // The head then has HeadDeadline from its first byte, not from the connection's start.
            deadline->entry.deadline = deadline->watch.now() + HeadDeadline.count();
        }
        if (ec == net::error::eof)
        {
            // A close with nothing received gives end_of_stream, the ordinary end between
            // requests; a close mid-head gives partial_message.
            co_return buffer.size() == 0 && !parser.got_some() ? http::error::end_of_stream
                                                               : http::error::partial_message;
        }
        if (ec)
        {
            co_return ec;
        }
    }
}

std::size_t
write_at_once(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> const& buffers, beast::error_code& ec)
{
    // Switched once; the socket stays non-blocking for later calls.
    if (!socket.non_blocking())
    {
        // Only the coroutines' own operations use the socket: a write that can't go at once must
        // say so instead of waiting.
        socket.non_blocking(true, ec);
        if (ec)
        {
            return 0;
        }
    }
    auto const written = socket.write_some(buffers, ec);
    // Turns "would block" into success with a short count, e.g. 10 of 30 bytes, and write_rest
    // then sends the other 20.
    if (ec == net::error::would_block || ec == net::error::try_again)
    {
        ec = {};
    }
    return written;
}

net::awaitable<beast::error_code>
write_rest(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> const& buffers, std::size_t written)
{
    // Skips the written bytes across both buffers: with a 100-byte head, a 50-byte body and 120
    // written, sending resumes at body byte 20.
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(written);
    auto [error, n] = co_await net::async_write(socket, rest, core::use_nothrow);
    co_return error;
}

Exchange::Exchange(net::ip::tcp::socket& stream,
                   beast::flat_buffer& buffer,
                   RequestParser& parser,
                   KeyMemo& key_memo,
                   ConnectionSlot& slot)
    : stream_(stream)
    , buffer_(buffer)
    , parser_(parser)
    , key_memo_(key_memo)
    , slot_(slot)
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
        // Set before the write, so a later call never sends it again, even after a failed write.
        continue_sent_ = true;
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await net::async_write(stream_, net::buffer(Continue), core::use_nothrow);
        if (ec)
        {
            co_return base::fail(ec.message());
        }
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<bool>> Exchange::read_body_start(std::size_t limit)
{
    body_read_ = true;
    // Stops once the body reaches limit, which a piece may overshoot; returns whether the whole
    // body is there.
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
    // A finished body needs neither "100 Continue" nor a read.
    if (parser_.is_done())
    {
        co_return true;
    }
    if (auto sent = co_await send_continue(); !sent)
    {
        co_return tl::unexpected(sent.error());
    }
    // Reads at least one piece and appends its body bytes to parser_.body().
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, core::use_nothrow);
    if (ec)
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
        // Reads to the end of the message.
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, core::use_nothrow);
        if (ec)
        {
            co_return base::fail(ec.message());
        }
    }
    co_return std::move(parser_.body());
}

std::optional<std::string> Exchange::body_at_hand()
{
    // Never touches the socket: an incomplete body gives nothing.
    if (!parser_.is_done())
    {
        return std::nullopt;
    }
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
    // Marks that the stream, buffer and slot have moved into the returned TakenConnection.
    taken_ = true;
    return TakenConnection{std::move(stream_), std::move(buffer_), std::move(slot_)};
}

} // namespace tillgrove::gate
