#include "gate/http/engine_answer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "core/header_text.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A chunked body's framing, left to Beast: it is handed a head that says "chunked" and then the body's
// bytes, and tells how many of them make whole pieces of framing and when the last chunk and the
// trailer have passed.
class ChunkFraming final : public http::basic_parser<false>
{
  public:
    ChunkFraming()
    {
        static constexpr std::string_view Head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        body_limit(boost::none);
        eager(true);
        beast::error_code ec;
        put(net::buffer(Head.data(), Head.size()), ec);
    }

  private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

namespace
{

using namespace std::string_view_literals;

constexpr std::array<bool, 256> token_chars()
{
    std::array<bool, 256> table{};
    for (unsigned char c : "!#$%&'*+-.^_`|~"sv)
    {
        table[c] = true;
    }
    for (int c = '0'; c <= '9'; ++c)
    {
        table[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c)
    {
        table[c] = true;
        table[c - 'a' + 'A'] = true;
    }
    return table;
}

constexpr auto TokenChars = token_chars();

// May be a field name or a list token.
bool is_token(std::string_view text)
{
    for (unsigned char c : text)
    {
        if (!TokenChars[c])
        {
            return false;
        }
    }
    return true;
}

// The position of the first control byte (below 0x20, or 0x7f) at or after `from`, or text.size(). A
// head is mostly visible characters, so eight bytes are looked at together: a byte below 0x20 borrows
// into its top bit when 0x20 is taken from it (bytes from 0x80 up had that bit set before and are
// masked out), and 0x7f is found the same way once a xor has turned it into zero. A borrow can only
// mark bytes above a marked one, so the lowest mark is a control byte.
std::size_t next_control(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t Ones = 0x0101010101010101;
    constexpr std::uint64_t Tops = 0x8080808080808080;
    static_assert(std::endian::native == std::endian::little);
    for (; from + 8 <= text.size(); from += 8)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + from, 8);
        auto const del = word ^ (Ones * 0x7f);
        auto const marks = (((word - Ones * 0x20) & ~word) | ((del - Ones) & ~del)) & Tops;
        if (marks != 0)
        {
            return from + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    }
    for (; from < text.size(); ++from)
    {
        auto const c = static_cast<unsigned char>(text[from]);
        if (c < 0x20 || c == 0x7f)
        {
            return from;
        }
    }
    return text.size();
}

struct LineEnd
{
    // Where the line's CR LF is, or the control byte that cut it short.
    std::size_t at;
    // Ended by CR LF; else a control byte other than a tab came first, a bare CR or LF included.
    bool whole;
};

LineEnd line_end(std::string_view head, std::size_t from)
{
    for (;;)
    {
        auto const at = next_control(head, from);
        if (at < head.size() && head[at] == '\t')
        {
            from = at + 1;
            continue;
        }
        bool const whole = at + 1 < head.size() && head[at] == '\r' && head[at + 1] == '\n';
        return LineEnd{at, whole};
    }
}

// Text against a lower-case name, ASCII letters compared without case.
bool is_named(std::string_view name, std::string_view lower_case)
{
    if (name.size() != lower_case.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        auto c = name[i];
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_case[i])
        {
            return false;
        }
    }
    return true;
}

// Calls `each` with every element of a comma-separated list, blanks around it removed; empty elements
// are passed on too.
template <class Each> void for_each_element(std::string_view list, Each&& each)
{
    for (;;)
    {
        auto const comma = list.find(',');
        each(core::trim_blanks(list.substr(0, comma)));
        if (comma == std::string_view::npos)
        {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

} // namespace

EngineAnswerParser::EngineAnswerParser() = default;
EngineAnswerParser::~EngineAnswerParser() = default;

void EngineAnswerParser::start(bool head_request)
{
    head_request_ = head_request;
    got_some_ = false;
    next_head();
}

void EngineAnswerParser::next_head()
{
    header_done_ = false;
    parsed_ = 0;
    copied_ = 0;
    status_read_ = false;
    status_ = 0;
    version_ = 0;
    phone_head_.clear();
    refreshed_.reset();
    seen_refreshed_ = false;
    close_ = false;
    keep_alive_token_ = false;
    keep_alive_timeout_.reset();
    transfer_encoding_ = false;
    chunked_ = false;
    content_length_.reset();
    done_ = false;
    to_eof_ = false;
    remaining_ = 0;
    chunks_.reset();
}

std::size_t EngineAnswerParser::put_head(std::string_view bytes, std::size_t limit, beast::error_code& ec)
{
    ec = {};
    got_some_ = got_some_ || !bytes.empty();
    // Each line is read once: a call goes on at the first line the last one didn't have whole.
    for (;;)
    {
        auto const end = line_end(bytes, parsed_);
        bool const cut_short = end.at == bytes.size() || (end.at + 1 == bytes.size() && bytes[end.at] == '\r');
        if (cut_short || end.at + 2 > limit)
        {
            ec = bytes.size() >= limit ? http::error::header_limit : http::error::need_more;
            return 0;
        }
        auto const line = bytes.substr(parsed_, end.at - parsed_);
        auto const next = end.at + 2;
        if (!status_read_)
        {
            auto const reason = read_status_line(line, end.whole, ec);
            if (!ec && reason.empty())
            {
                auto const shown = http::obsolete_reason(http::int_to_status(status_));
                phone_head_.append(line.substr(0, 12)).append(" "sv).append(shown.data(), shown.size());
                phone_head_.append("\r\n"sv);
                copied_ = next;
            }
            status_read_ = true;
        }
        else if (line.empty() && end.whole)
        {
            phone_head_.append(bytes.substr(copied_, next - copied_));
            header_done_ = true;
            start_body();
            return next;
        }
        else
        {
            read_field_line(bytes, line, end.whole, ec);
        }
        if (ec)
        {
            return 0;
        }
        parsed_ = next;
    }
}

// Checked as Beast checks it; the reason phrase comes back.
std::string_view EngineAnswerParser::read_status_line(std::string_view line, bool whole, beast::error_code& ec)
{
    auto const digit = [](char c)
    {
        return c >= '0' && c <= '9';
    };
    if (line.size() < 12 || !line.starts_with("HTTP/"sv) || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
        line[8] != ' ')
    {
        ec = http::error::bad_version;
        return {};
    }
    version_ = (line[5] - '0') * 10 + (line[7] - '0');
    if (version_ < 10 || version_ > 11)
    {
        ec = http::error::bad_version;
        return {};
    }
    if (!digit(line[9]) || !digit(line[10]) || !digit(line[11]) || (line.size() > 12 && line[12] != ' '))
    {
        ec = http::error::bad_status;
        return {};
    }
    status_ = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    if (!whole)
    {
        ec = http::error::bad_reason;
        return {};
    }
    return line.size() > 12 ? line.substr(13) : std::string_view{};
}

// A field line of the head in `bytes`, folded lines and bare line feeds refused. Every x-refreshed-token
// is left out of the phone's head, which is otherwise the engine's, copied in as few pieces as that
// allows.
void EngineAnswerParser::read_field_line(std::string_view bytes,
                                         std::string_view line,
                                         bool whole,
                                         beast::error_code& ec)
{
    auto const colon = line.find(':');
    if (!whole)
    {
        ec = colon == std::string_view::npos ? http::error::bad_field : http::error::bad_value;
        return;
    }
    auto const name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !is_token(name))
    {
        ec = http::error::bad_field;
        return;
    }
    // What follows the colon holds no control byte but tabs, and every other byte may be in a value.
    auto const value = core::trim_blanks(line.substr(colon + 1));
    if (!is_named(name, "x-refreshed-token"sv))
    {
        parse_field(name, value, ec);
        return;
    }
    if (!seen_refreshed_ && core::is_plain_header_value(value))
    {
        refreshed_ = std::string(value);
    }
    seen_refreshed_ = true;
    auto const line_start = parsed_;
    phone_head_.append(bytes.substr(copied_, line_start - copied_));
    copied_ = line_start + line.size() + 2;
}

// The fields that decide how the answer is framed and whether the connection stays, by Beast's rules,
// except that a length beside a transfer coding is refused whichever comes first.
void EngineAnswerParser::parse_field(std::string_view name, std::string_view value, beast::error_code& ec)
{
    if (is_named(name, "content-length"sv))
    {
        if (transfer_encoding_)
        {
            ec = http::error::bad_content_length;
            return;
        }
        for_each_element(value,
                         [&](std::string_view element)
                         {
                             if (ec)
                             {
                                 return;
                             }
                             std::uint64_t length = 0;
                             auto const [end, error] =
                                 std::from_chars(element.data(), element.data() + element.size(), length);
                             if (element.empty() || error != std::errc{} || end != element.data() + element.size())
                             {
                                 ec = http::error::bad_content_length;
                             }
                             else if (content_length_ && *content_length_ != length)
                             {
                                 ec = http::error::multiple_content_length;
                             }
                             else
                             {
                                 content_length_ = length;
                             }
                         });
        return;
    }
    if (is_named(name, "transfer-encoding"sv))
    {
        if (chunked_ || content_length_)
        {
            ec = http::error::bad_transfer_encoding;
            return;
        }
        transfer_encoding_ = true;
        std::string_view last;
        for_each_element(value,
                         [&](std::string_view element)
                         {
                             // A coding that is not a token leaves the framing in doubt: refused rather
                             // than guessed, since the phone's reader might guess otherwise.
                             if (!is_token(element.substr(0, element.find(';'))))
                             {
                                 ec = http::error::bad_transfer_encoding;
                             }
                             if (!element.empty())
                             {
                                 last = element;
                             }
                         });
        if (ec)
        {
            return;
        }
        chunked_ = is_named(last, "chunked"sv);
        return;
    }
    if (is_named(name, "keep-alive"sv))
    {
        // Only a hint: a value it can't read is left unread.
        for_each_element(value,
                         [&](std::string_view parameter)
                         {
                             auto const equals = parameter.find('=');
                             if (equals == std::string_view::npos ||
                                 !is_named(core::trim_blanks(parameter.substr(0, equals)), "timeout"sv))
                             {
                                 return;
                             }
                             auto const digits = core::trim_blanks(parameter.substr(equals + 1));
                             unsigned seconds = 0;
                             auto const [end, error] =
                                 std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
                             if (error == std::errc{} && end == digits.data() + digits.size())
                             {
                                 keep_alive_timeout_ = std::chrono::seconds(seconds);
                             }
                         });
        return;
    }
    if (is_named(name, "connection"sv) || is_named(name, "proxy-connection"sv))
    {
        for_each_element(value,
                         [&](std::string_view token)
                         {
                             if (!is_token(token))
                             {
                                 ec = http::error::bad_value;
                             }
                             close_ = close_ || is_named(token, "close"sv);
                             keep_alive_token_ = keep_alive_token_ || is_named(token, "keep-alive"sv);
                         });
    }
}

void EngineAnswerParser::start_body()
{
    if (head_request_ || status_ / 100 == 1 || status_ == 204 || status_ == 304)
    {
        done_ = true;
    }
    else if (transfer_encoding_)
    {
        // A coding other than chunked last: the answer ends with the connection.
        if (chunked_)
        {
            chunks_ = std::make_unique<ChunkFraming>();
        }
        else
        {
            to_eof_ = true;
        }
    }
    else if (content_length_)
    {
        remaining_ = *content_length_;
        done_ = remaining_ == 0;
    }
    else
    {
        to_eof_ = true;
    }
}

std::size_t EngineAnswerParser::put(net::const_buffer bytes, beast::error_code& ec)
{
    if (done_)
    {
        return 0;
    }
    if (chunks_)
    {
        auto const used = chunks_->put(bytes, ec);
        done_ = chunks_->is_done();
        return used;
    }
    if (to_eof_)
    {
        return bytes.size();
    }
    auto const used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    remaining_ -= used;
    done_ = remaining_ == 0;
    return used;
}

void EngineAnswerParser::put_eof(beast::error_code& ec)
{
    if (done_)
    {
        return;
    }
    if (header_done_ && to_eof_)
    {
        done_ = true;
        return;
    }
    ec = http::error::partial_message;
}

bool EngineAnswerParser::keep_alive() const
{
    if (to_eof_ || close_)
    {
        return false;
    }
    return version_ >= 11 || keep_alive_token_;
}

} // namespace tillgrove::gate
