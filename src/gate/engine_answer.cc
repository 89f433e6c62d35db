/*
 * Reads the engine's answer from raw bytes. put_head finds the end of the head, checks every line,
 * records the framing and connection fields, and builds phone_head_: the head to send to the
 * phone, with every x-refreshed-token line removed and the first plain value kept. start_body then
 * picks the body's framing, and put reports how many bytes of each piece belong to the answer,
 * with chunked bodies measured by ChunkFraming. A caller calls start once per request and feeds
 * put_head the growing buffered text until it returns the head's size. It then feeds put, and
 * calls put_eof when the engine closes; next_head begins another head for the same request.
 */
#include "gate/engine_answer.h"

#include <array>
#include <charconv>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "gate/header_text.h"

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
        // A fixed head declaring chunked puts Beast's parser straight into chunk framing; the
        // error from this put is not looked at. With no body limit and eager parsing, each later
        // put goes through as much framing as its bytes hold.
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
    // Every body byte is counted as used and dropped: only how much is framing and when the
    // message ends matter here.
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

enum CharClass : std::uint8_t
{
    Token = 1,      // may appear in a field name or a list token
    FieldValue = 2, // may appear in a field value or a reason phrase
};

constexpr std::array<std::uint8_t, 256> char_classes()
{
    std::array<std::uint8_t, 256> table{};
    // Field values take visible ASCII, bytes 80 to FF, space and tab. Tokens take HTTP's token
    // characters: the listed symbols, digits and letters.
    for (int c = 0x21; c <= 0x7e; ++c)
    {
        table[c] = FieldValue;
    }
    for (int c = 0x80; c <= 0xff; ++c)
    {
        table[c] = FieldValue;
    }
    table[' '] = FieldValue;
    table['\t'] = FieldValue;
    for (unsigned char c : "!#$%&'*+-.^_`|~"sv)
    {
        table[c] |= Token;
    }
    for (int c = '0'; c <= '9'; ++c)
    {
        table[c] |= Token;
    }
    for (int c = 'a'; c <= 'z'; ++c)
    {
        table[c] |= Token;
        table[c - 'a' + 'A'] |= Token;
    }
    return table;
}

constexpr auto Classes = char_classes();

bool all_of_class(std::string_view text, CharClass wanted)
{
    for (unsigned char c : text)
    {
        if ((Classes[c] & wanted) == 0)
        {
            return false;
        }
    }
    return true;
}

bool is_named(std::string_view name, std::string_view lower_case)
{
    // `lower_case` must be lower case; differing lengths are refused before any comparison.
    return name.size() == lower_case.size() && beast::iequals(name, lower_case);
}

// Calls `each` with every element of a comma-separated list, blanks around it removed; empty elements
// are passed on too.
template <class Each> void for_each_element(std::string_view list, Each&& each)
{
    for (;;)
    {
        // Example: "a, ,b," calls `each` with "a", "", "b" and "".
        auto const comma = list.find(',');
        each(trim_blanks(list.substr(0, comma)));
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
    // got_some_ is cleared only here, not by next_head, so it tells whether anything at all came
    // back for this request, across interim heads too.
    got_some_ = false;
    reset_head();
}

void EngineAnswerParser::next_head()
{
    reset_head();
}

void EngineAnswerParser::reset_head()
{
    header_done_ = false;
    scanned_ = 0;
    status_ = 0;
    version_ = 0;
    phone_head_.clear();
    refreshed_.reset();
    seen_refreshed_ = false;
    close_ = false;
    keep_alive_token_ = false;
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
    // The bytes looked at before are looked at again only as far as an end marker could start there.
    auto const from = scanned_ >= 3 ? scanned_ - 3 : 0;
    auto const end = bytes.find("\r\n\r\n"sv, from);
    // A head whose end lies past `limit` is refused once the text reaches the limit. Until then
    // more bytes are asked for, and nothing is consumed.
    if (end == std::string_view::npos || end + 4 > limit)
    {
        scanned_ = bytes.size();
        ec = bytes.size() >= limit ? http::error::header_limit : http::error::need_more;
        return 0;
    }
    auto const size = end + 4;
    parse_head(bytes.substr(0, size), ec);
    if (ec)
    {
        return 0;
    }
    header_done_ = true;
    start_body();
    return size;
}

// `head` ends with the empty line. Every line is checked as Beast checks it, folded lines and bare line
// feeds refused.
void EngineAnswerParser::parse_head(std::string_view head, beast::error_code& ec)
{
    auto const status_end = head.find("\r\n"sv);
    auto const status_line = head.substr(0, status_end);
    auto const digit = [](char c)
    {
        return c >= '0' && c <= '9';
    };
    // The shortest status line is 12 bytes, as in "HTTP/1.1 200". A longer one must have a space
    // before its reason.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/"sv) || !digit(status_line[5]) ||
        status_line[6] != '.' || !digit(status_line[7]) || status_line[8] != ' ')
    {
        ec = http::error::bad_version;
        return;
    }
    // Example: "HTTP/1.0" gives 10 and "HTTP/1.1" gives 11, the value keep_alive compares against.
    version_ = (status_line[5] - '0') * 10 + (status_line[7] - '0');
    if (!digit(status_line[9]) || !digit(status_line[10]) || !digit(status_line[11]) ||
        (status_line.size() > 12 && status_line[12] != ' '))
    {
        ec = http::error::bad_status;
        return;
    }
    status_ =
        static_cast<unsigned>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0'));
    auto const reason = status_line.size() > 12 ? status_line.substr(13) : std::string_view{};
    if (!all_of_class(reason, FieldValue))
    {
        ec = http::error::bad_reason;
        return;
    }

    phone_head_.reserve(head.size() + 32);
    // The phone's head is the engine's, copied in as few pieces as the left-out lines allow.
    std::size_t copied = 0;
    if (reason.empty())
    {
        // With no reason phrase the phone still gets one: "HTTP/1.1 204" becomes "HTTP/1.1 204 No
        // Content". Setting copied past the engine's status line keeps that line from being copied
        // too.
        auto const shown = http::obsolete_reason(http::int_to_status(status_));
        phone_head_.append(status_line.substr(0, 12)).append(" "sv).append(shown.data(), shown.size());
        phone_head_.append("\r\n"sv);
        copied = status_end + 2;
    }

    for (auto line_start = status_end + 2;;)
    {
        auto const line_end = head.find("\r\n"sv, line_start);
        auto const line = head.substr(line_start, line_end - line_start);
        if (line.empty())
        {
            break;
        }
        auto const colon = line.find(':');
        auto const name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() || !all_of_class(name, Token))
        {
            ec = http::error::bad_field;
            return;
        }
        auto const value = trim_blanks(line.substr(colon + 1));
        if (!all_of_class(value, FieldValue))
        {
            ec = http::error::bad_value;
            return;
        }
        if (is_named(name, "x-refreshed-token"sv))
        {
            // Only the first x-refreshed-token is considered, and only a plain value is kept;
            // later ones are just removed.
            if (!seen_refreshed_ && is_plain(value))
            {
                refreshed_ = std::string(value);
            }
            seen_refreshed_ = true;
            // The bytes since the last removed line are copied, then copying resumes after this
            // line, so no x-refreshed-token line reaches the phone.
            phone_head_.append(head.substr(copied, line_start - copied));
            copied = line_end + 2;
        }
        else
        {
            parse_field(name, value, ec);
            if (ec)
            {
                return;
            }
        }
        line_start = line_end + 2;
    }
    phone_head_.append(head.substr(copied));
}

// The fields that decide how the answer is framed and whether the connection stays, by Beast's rules,
// except that a length beside a transfer coding is refused whichever comes first.
void EngineAnswerParser::parse_field(std::string_view name, std::string_view value, beast::error_code& ec)
{
    if (is_named(name, "content-length"sv))
    {
        // A Content-Length after a Transfer-Encoding is refused here, and the reverse order in the
        // branch below.
        if (transfer_encoding_)
        {
            ec = http::error::bad_content_length;
            return;
        }
        // Example: "5, 5" gives 5, "5, 6" gives multiple_content_length, and "5," or "x" gives
        // bad_content_length. A repeated header must agree with the first.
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
                             if (!element.empty())
                             {
                                 last = element;
                             }
                         });
        // Only the last non-empty coding decides: "gzip, chunked" is chunked, while "chunked,
        // gzip" is read to the end of the connection.
        chunked_ = is_named(last, "chunked"sv);
        return;
    }
    if (is_named(name, "connection"sv) || is_named(name, "proxy-connection"sv))
    {
        for_each_element(value,
                         [&](std::string_view token)
                         {
                             // An invalid token leaves ec set while the rest are still read; empty
                             // tokens pass.
                             if (!all_of_class(token, Token))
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
    // These answers never have a body, whatever their fields say.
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
        // Content-Length 0 ends the answer with its head.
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
        // Once the answer is whole no more bytes are taken, so anything after it stays in the
        // caller's buffer.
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
    // Example: with 10 bytes left, a 16-byte piece uses 10, ends the answer and leaves 6.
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
    // Only an answer read to the end of the connection ends by the close. A cut-off head, length
    // or chunk gives partial_message.
    if (header_done_ && to_eof_)
    {
        done_ = true;
        return;
    }
    ec = http::error::partial_message;
}

bool EngineAnswerParser::keep_alive() const
{
    // Without a length or chunks, the close marks the answer's end, so the connection can't be
    // reused. HTTP/1.1 keeps the connection by default; HTTP/1.0 keeps it only with a keep-alive
    // token.
    if (to_eof_ || close_)
    {
        return false;
    }
    return version_ >= 11 || keep_alive_token_;
}

} // namespace tillgrove::gate
