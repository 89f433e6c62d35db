#include "gate/exchange.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "core/async.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace
{

bool iequals(std::string_view a, std::string_view b)
{
    return beast::iequals(a, b);
}

} // namespace

TargetParts split_target(std::string_view target)
{
    TargetParts parts;
    auto const q = target.find('?');
    if (q != std::string_view::npos)
    {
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

// Beast's own head reader goes through a composed operation for every read; this is the same loop
// without it, as every request head passes here.
template <bool IsRequest>
net::awaitable<beast::error_code>
read_head_of(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, http::basic_parser<IsRequest>& parser)
{
    for (;;)
    {
        if (buffer.size() > 0)
        {
            beast::error_code ec;
            auto const used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more)
            {
                co_return ec;
            }
            if (parser.is_header_done())
            {
                co_return beast::error_code{};
            }
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(HeadReadSize), core::use_nothrow);
        buffer.commit(n);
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
read_head(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, http::basic_parser<true>& parser)
{
    return read_head_of(socket, buffer, parser);
}

Exchange::Exchange(net::ip::tcp::socket& stream, beast::flat_buffer& buffer, RequestParser& parser, KeyMemo& key_memo)
    : stream_(stream)
    , buffer_(buffer)
    , parser_(parser)
    , key_memo_(key_memo)
{
}

std::string_view Exchange::path() const
{
    return split_target(head().target()).path;
}

net::awaitable<core::Result<std::string>> Exchange::read_body()
{
    body_read_ = true;
    if (!parser_.is_done())
    {
        // A client that asks for "100 Continue" waits for it before it sends the body.
        auto const expect = head()[http::field::expect];
        if (iequals(expect, "100-continue"))
        {
            static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await net::async_write(stream_, net::buffer(Continue), core::use_nothrow);
            if (ec)
            {
                co_return core::fail(ec.message());
            }
        }
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, core::use_nothrow);
        if (ec)
        {
            co_return core::fail(ec.message());
        }
    }
    co_return std::move(parser_.get().body());
}

std::optional<std::string> Exchange::body_at_hand()
{
    if (!parser_.is_done())
    {
        return std::nullopt;
    }
    body_read_ = true;
    return std::move(parser_.get().body());
}

void Exchange::answered(bool keep_alive)
{
    answered_ = true;
    keep_alive_after_ = keep_alive;
}

TakenConnection Exchange::take_connection()
{
    taken_ = true;
    return TakenConnection{std::move(stream_), std::move(buffer_)};
}

} // namespace tillgrove::gate
