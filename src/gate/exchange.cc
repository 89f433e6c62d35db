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

namespace
{

bool iequals(std::string_view a, std::string_view b)
{
    return beast::iequals(a, b);
}

constexpr std::uint64_t BodyReserveLimit = 64 * 1024;

} // namespace

std::optional<std::string_view> RequestHead::find(std::string_view name) const
{
    for (auto const& field : fields_)
    {
        if (field.name_string.size() == name.size() && iequals(field.name_string, name))
        {
            return field.value;
        }
    }
    return std::nullopt;
}

bool RequestHead::expects_continue() const
{
    auto const expect = find(http::field::expect);
    return expect && iequals(*expect, "100-continue");
}

std::optional<std::string_view> RequestHead::find(http::field name) const
{
    for (auto const& field : fields_)
    {
        if (field.name == name)
        {
            return field.value;
        }
    }
    return std::nullopt;
}

void RequestHead::start(http::verb method, std::string_view method_string, std::string_view target, int version)
{
    method_ = method;
    version_ = version;
    text_.clear();
    stored_.clear();
    fields_.clear();
    method_size_ = method_string.size();
    target_size_ = target.size();
    text_.append(method_string).append(target);
}

void RequestHead::add(http::field name, std::string_view name_string, std::string_view value)
{
    stored_.push_back(Stored{name, text_.size(), name_string.size(), text_.size() + name_string.size(), value.size()});
    text_.append(name_string).append(value);
}

void RequestHead::trim()
{
    constexpr std::size_t TextKept = 16 * 1024;
    constexpr std::size_t FieldsKept = 64;
    if (text_.capacity() > TextKept)
    {
        text_ = std::string();
    }
    if (stored_.capacity() > FieldsKept)
    {
        stored_ = std::vector<Stored>();
        fields_ = std::vector<Field>();
    }
}

void RequestHead::finish()
{
    std::string_view const text = text_;
    method_string_ = text.substr(0, method_size_);
    target_ = text.substr(method_size_, target_size_);
    for (auto const& field : stored_)
    {
        fields_.push_back(Field{
            field.name, text.substr(field.name_at, field.name_size), text.substr(field.value_at, field.value_size)});
    }
}

RequestParser::RequestParser(RequestHead& head)
    : head_(head)
{
}

void RequestParser::on_request_impl(
    http::verb method, beast::string_view method_string, beast::string_view target, int version, beast::error_code&)
{
    head_.start(method, method_string, target, version);
}

void RequestParser::on_field_impl(http::field name,
                                  beast::string_view name_string,
                                  beast::string_view value,
                                  beast::error_code& ec)
{
    // A chunked body's trailer is not part of the head, but counts toward the same limit.
    if (++fields_seen_ > RequestFieldLimit)
    {
        ec = http::error::header_limit;
        return;
    }
    if (!header_done_)
    {
        head_.add(name, name_string, value);
    }
}

void RequestParser::on_header_impl(beast::error_code&)
{
    header_done_ = true;
    head_.finish();
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, beast::error_code&)
{
    // The announced length is only a hint: room for all of it at once would let a phone claim any
    // amount of memory with one header.
    if (length)
    {
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BodyReserveLimit)));
    }
}

std::size_t RequestParser::on_body_impl(beast::string_view data, beast::error_code&)
{
    body_.append(data.data(), data.size());
    return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&)
{
    body_.append(data.data(), data.size());
    return data.size();
}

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

} // namespace

// Beast's own head reader goes through a composed operation for every read; this is the same loop
// without it, as every request head passes here.
net::awaitable<beast::error_code> read_head(net::ip::tcp::socket& socket,
                                            beast::flat_buffer& buffer,
                                            http::basic_parser<true>& parser,
                                            HeadDeadlineWatch* deadline)
{
    bool head_started = buffer.size() > 0;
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
        if (n > 0 && !head_started && deadline != nullptr)
        {
            head_started = true;
            deadline->entry.deadline = deadline->watch.now() + HeadDeadline.count();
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

std::size_t
write_at_once(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> const& buffers, beast::error_code& ec)
{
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
    if (ec == net::error::would_block || ec == net::error::try_again)
    {
        ec = {};
    }
    return written;
}

net::awaitable<beast::error_code>
write_rest(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> const& buffers, std::size_t written)
{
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
    if (auto sent = co_await send_continue(); !sent)
    {
        co_return tl::unexpected(sent.error());
    }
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
    taken_ = true;
    return TakenConnection{std::move(stream_), std::move(buffer_), std::move(slot_)};
}

} // namespace tillgrove::gate
