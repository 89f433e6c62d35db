#include "gate/http/head_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "core/async.h"
#include "gate/http/engine_answer.h"
#include "gate/http/proxy_client.h"
#include "gate/http/request_head.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace
{

// A phone's request head, the engine's cookies included, in one read as a rule.
constexpr std::size_t RequestReadSize = 8 * 1024;

// Takes the head just read, or passes it over and starts the parser on the next: the engine's interim
// answers (100 Continue, 102, 103) are passed over; 101 is the answer.
bool take_head(RequestParser const&)
{
    return true;
}
bool take_head(EngineAnswerParser& parser)
{
    auto const status = parser.status();
    if (status >= 100 && status < 200 && status != 101)
    {
        parser.next_head();
        return false;
    }
    return true;
}

// Beast's own head reader goes through a composed operation for every read; this is the same loop
// without it, as every request head and every engine answer head passes here. `Parser::put_head`
// takes the bytes buffered so far and answers how many it used: need_more until the head is whole.
// A head passed over (take_head) is followed by the next one, from what is buffered first.
template <class Parser>
net::awaitable<beast::error_code> read_any_head(net::ip::tcp::socket& socket,
                                                beast::flat_buffer& buffer,
                                                Parser& parser,
                                                std::size_t limit,
                                                std::size_t read_size,
                                                WatchedConnection* watched)
{
    for (;;)
    {
        if (buffer.size() > 0)
        {
            beast::error_code ec;
            auto const bytes = buffer.data();
            auto const used =
                parser.put_head(std::string_view(static_cast<char const*>(bytes.data()), bytes.size()), limit, ec);
            buffer.consume(used);
            if (ec != http::error::need_more)
            {
                if (ec || take_head(parser))
                {
                    co_return ec;
                }
                continue;
            }
            if (watched != nullptr)
            {
                // An unfinished head after a read: the bytes wait for the rest.
                watched->watch.hold(watched->entry, buffer.capacity());
            }
        }
        // The buffer doubles as it grows: held to the limit and one read, a head near its limit would
        // otherwise take twice the memory.
        auto const most = buffer.max_size();
        buffer.max_size(std::max(limit + read_size, buffer.size() + read_size));
        auto const space = buffer.prepare(read_size);
        buffer.max_size(most);
        auto [ec, n] = co_await socket.async_read_some(space, core::use_nothrow);
        buffer.commit(n);
        if (n > 0 && watched != nullptr)
        {
            watched->watch.heard_from(watched->entry, n);
        }
        if (ec == net::error::eof)
        {
            co_return buffer.size() == 0 && !parser.got_some() ? http::error::end_of_stream
                                                               : http::error::partial_message;
        }
        if (ec)
        {
            co_return ec;
        }
    }
}

} // namespace

net::awaitable<beast::error_code>
read_head(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, WatchedConnection* watched)
{
    return read_any_head(socket, buffer, parser, RequestHeaderLimit, RequestReadSize, watched);
}

net::awaitable<beast::error_code>
read_head(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, EngineAnswerParser& parser)
{
    return read_any_head(socket, buffer, parser, EngineHeadLimit, EngineReadSize, nullptr);
}

namespace
{

// Gives the parser what the buffer holds toward the body; true when it took any of it.
bool put_buffered_body(beast::flat_buffer& buffer, RequestParser& parser, beast::error_code& ec)
{
    auto const bytes = buffer.data();
    auto const used = parser.put_body(std::string_view(static_cast<char const*>(bytes.data()), bytes.size()), ec);
    buffer.consume(used);
    return used > 0;
}

} // namespace

net::awaitable<beast::error_code>
read_body_some(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
{
    beast::error_code ec;
    if (parser.is_done() || (buffer.size() > 0 && (put_buffered_body(buffer, parser, ec) || ec || parser.is_done())))
    {
        co_return ec;
    }
    // A buffer made larger for a large body reads as much at once.
    auto const room = std::max(buffer.capacity() - buffer.size(), RequestReadSize);
    auto [read_error, n] = co_await socket.async_read_some(buffer.prepare(room), core::use_nothrow);
    buffer.commit(n);
    if (read_error)
    {
        co_return read_error == net::error::eof ? beast::error_code(http::error::partial_message) : read_error;
    }
    put_buffered_body(buffer, parser, ec);
    co_return ec;
}

} // namespace tillgrove::gate
