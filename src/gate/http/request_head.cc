#include "gate/http/request_head.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tillgrove::gate
{

namespace beast = boost::beast;
namespace http = beast::http;

namespace
{

bool iequals(std::string_view a, std::string_view b)
{
    return beast::iequals(a, b);
}

constexpr std::uint64_t BodyReserveLimit = 64 * 1024;

// Bytes a chunked body's parser left waiting: the end of a size line, or once the last chunk's line is
// whole (a whole size line of any other chunk is always taken), the end of its trailer.
bool waiting_framing_fits(std::string_view rest)
{
    if (rest.starts_with("\r\n"))
    {
        rest.remove_prefix(2);
    }
    if (rest.find('\n') == std::string_view::npos)
    {
        return rest.size() <= ChunkLineLimit;
    }
    return rest.size() <= RequestHeaderLimit && rest.size() - rest.rfind('\n') - 1 <= ChunkLineLimit;
}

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

std::size_t RequestParser::put_head(std::string_view bytes, std::size_t limit, beast::error_code& ec)
{
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
    auto const used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (!ec && !is_header_done())
    {
        ec = http::error::need_more;
    }
    return used;
}

std::size_t RequestParser::put_body(std::string_view bytes, beast::error_code& ec)
{
    // Every piece of framing and body the bytes hold, not one at a time.
    eager(true);
    auto const used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more)
    {
        ec = waiting_framing_fits(bytes.substr(used)) ? beast::error_code{} : http::error::header_limit;
    }
    return used;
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
        transfer_coded_ = transfer_coded_ || name == http::field::transfer_encoding;
        head_.add(name, name_string, value);
    }
}

void RequestParser::on_header_impl(beast::error_code& ec)
{
    header_done_ = true;
    head_.finish();
    // Beast reads such a request as having no body, and what follows as the next request.
    if (transfer_coded_ && !chunked())
    {
        ec = http::error::bad_transfer_encoding;
    }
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

} // namespace tillgrove::gate
