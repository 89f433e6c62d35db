#include "core/loopback_http_client.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/async.h"
#include "core/header_text.h"

namespace tillgrove::core
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace
{

using Outcome = base::Result<HttpAnswer, HttpError>;
using Parser = http::response_parser<http::string_body>;

constexpr std::string_view LoopbackOrigin = "http://127.0.0.1:";
// As much head as the libcurl client takes: far more than a local service sends.
constexpr std::uint32_t HeadLimit = 100 * 1024;

tl::unexpected<HttpError> failure(HttpErrorKind kind, std::string message)
{
    return tl::unexpected(HttpError{kind, std::move(message)});
}

struct Target
{
    std::uint16_t port = 0;
    std::string path; // the request target: the path and the query
};

// The port and the request target of "http://127.0.0.1:PORT[/PATH]", or none for any other URL.
std::optional<Target> loopback_target(std::string_view url)
{
    if (!url.starts_with(LoopbackOrigin))
    {
        return std::nullopt;
    }
    url.remove_prefix(LoopbackOrigin.size());
    auto const slash = url.find('/');
    auto const digits = url.substr(0, slash);
    unsigned port = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
    {
        return std::nullopt;
    }
    std::string_view const path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
    for (char c : path)
    {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '#')
        {
            return std::nullopt;
        }
    }
    return Target{static_cast<std::uint16_t>(port), std::string(path)};
}

// The request's bytes as they go out, or why it can't: the checks of the libcurl client. Written
// here rather than by Beast's serializer, which spends more on a small request than the rest of the
// exchange.
base::Result<std::string, HttpError> request_bytes(HttpRequest const& request, Target const& target)
{
    if (!is_header_token(request.method))
    {
        return failure(HttpErrorKind::InvalidRequest, "invalid HTTP method");
    }
    std::string out;
    out.reserve(128 + target.path.size() + (request.body ? request.body->size() : 0));
    out.append(request.method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
    out.append("Host: 127.0.0.1:").append(std::to_string(target.port)).append("\r\n");
    for (auto const& [name, value] : request.headers)
    {
        if (!is_header_token(name))
        {
            return failure(HttpErrorKind::InvalidRequest, "invalid header name");
        }
        if (request.header_bytes_past_ascii ? !is_valid_header_value(value) : !is_plain_header_value(value))
        {
            return failure(HttpErrorKind::InvalidRequest, "invalid header value for " + name);
        }
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (request.body)
    {
        out.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n\r\n");
        out.append(*request.body);
    }
    else
    {
        out.append(request.method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n");
    }
    return out;
}

// The status and headers that arrived, without a body.
HttpAnswer answer_head(Parser const& parser)
{
    HttpAnswer answer;
    auto const& head = parser.get();
    answer.status = static_cast<std::uint16_t>(head.result_int());
    for (auto const& field : head)
    {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return answer;
}

// What a failed step of the exchange gives the caller.
HttpError step_error(beast::error_code const& ec, std::size_t body_limit)
{
    if (ec == net::error::operation_aborted)
    {
        return {HttpErrorKind::Cancelled, "the request was cancelled"};
    }
    if (ec == http::error::body_limit)
    {
        return {HttpErrorKind::TooLarge,
                "the answer is larger than the " + std::to_string(body_limit) + " bytes this request accepts"};
    }
    if (ec == beast::error::timeout)
    {
        return {HttpErrorKind::Transport, "the request took longer than its deadline"};
    }
    return {HttpErrorKind::Transport, ec.message()};
}

tl::unexpected<HttpError> step_failure(beast::error_code const& ec, std::size_t body_limit)
{
    return tl::unexpected(step_error(ec, body_limit));
}

// The peer closed the connection: on a kept one, before any byte of the answer, a request without
// effect is sent again on a new one.
bool closed_by_peer(beast::error_code const& ec)
{
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe;
}

class LoopbackHttpClient final : public HttpClient, public std::enable_shared_from_this<LoopbackHttpClient>
{
  public:
    LoopbackHttpClient(net::any_io_executor const& executor, HttpClientOptions options)
        : options_(options)
        , turn_(executor)
        , stream_(executor)
    {
    }
    LoopbackHttpClient(LoopbackHttpClient const&) = delete;
    LoopbackHttpClient& operator=(LoopbackHttpClient const&) = delete;

    TG_FRAME_DELETE_WARNING_OFF
    net::awaitable<Outcome> send(HttpRequest request) override
    {
        auto self = shared_from_this();
        if (request.body_file)
        {
            co_return failure(HttpErrorKind::InvalidRequest, "a loopback answer is kept in memory, never in a file");
        }
        auto const target = loopback_target(request.url);
        if (!target)
        {
            co_return failure(HttpErrorKind::InvalidRequest, "invalid URL: only http://127.0.0.1:PORT/ is served");
        }
        auto built = request_bytes(request, *target);
        if (!built)
        {
            co_return tl::unexpected(built.error());
        }
        auto turn = co_await turn_.lock();
        if (!turn.owns_lock())
        {
            co_return failure(HttpErrorKind::Cancelled, "the request was cancelled");
        }
        auto const deadline = std::chrono::steady_clock::now() + options_.deadline;
        bool const kept = port_ == target->port && stream_.socket().is_open();
        auto first = co_await exchange(*built, *target, request, deadline, kept);
        if (!first.retry)
        {
            co_return std::move(first.outcome);
        }
        auto second = co_await exchange(*built, *target, request, deadline, false);
        co_return std::move(second.outcome);
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Attempt
    {
        Outcome outcome;
        bool retry = false;
    };

    // One request on the kept connection, or on a new one; any failure closes the connection. Only a
    // method without effect may be sent again: a peer that closed unanswered may still have acted on another.
    net::awaitable<Attempt> exchange(
        std::string const& out, Target const& target, HttpRequest const& request, Clock::time_point deadline, bool kept)
    {
        bool const repeatable = kept && is_method_without_effect(request.method);
        if (!kept)
        {
            close();
            stream_.expires_at(deadline);
            auto [ec] = co_await stream_.async_connect(
                net::ip::tcp::endpoint(net::ip::address_v4::loopback(), target.port), use_nothrow);
            if (ec)
            {
                close();
                co_return Attempt{step_failure(ec, request.body_limit)};
            }
            beast::error_code ignored;
            // Headers and body are written together, but the answer must not wait for an ACK either way.
            stream_.socket().set_option(net::ip::tcp::no_delay(true), ignored);
            port_ = target.port;
        }
        stream_.expires_at(deadline);
        auto [wrote, written] = co_await net::async_write(stream_, net::buffer(out), use_nothrow);
        if (wrote)
        {
            close();
            co_return Attempt{step_failure(wrote, request.body_limit), repeatable && closed_by_peer(wrote)};
        }
        Parser parser;
        parser.header_limit(HeadLimit);
        parser.body_limit(request.body_limit);
        parser.skip(request.method == "HEAD");
        auto [head, head_read] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
        if (head)
        {
            close();
            bool const retry = repeatable && !parser.got_some() && closed_by_peer(head);
            co_return Attempt{step_failure(head, request.body_limit), retry};
        }
        if (request.status_only)
        {
            auto answer = answer_head(parser);
            answer.body_error = "the body was not read";
            // Its body is still on the way: the connection can't carry another request.
            close();
            co_return Attempt{std::move(answer)};
        }
        if (!parser.is_done())
        {
            auto [body, body_read] = co_await http::async_read(stream_, buffer_, parser, use_nothrow);
            if (body)
            {
                close();
                if (body == http::error::body_limit || body == net::error::operation_aborted)
                {
                    co_return Attempt{step_failure(body, request.body_limit)};
                }
                // The status arrived and the body did not: the partial bytes are not the answer.
                auto answer = answer_head(parser);
                answer.body_error = step_error(body, request.body_limit).message;
                co_return Attempt{std::move(answer)};
            }
        }
        auto answer = answer_head(parser);
        answer.body = std::move(parser.get().body());
        if (!parser.keep_alive())
        {
            close();
        }
        co_return Attempt{std::move(answer)};
    }
    TG_FRAME_DELETE_WARNING_ON

    void close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
        buffer_.clear();
        port_ = 0;
    }

    HttpClientOptions options_;
    AsyncMutex turn_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::uint16_t port_ = 0;
};

} // namespace

std::shared_ptr<HttpClient> make_loopback_http_client(net::any_io_executor const& executor,
                                                      HttpClientOptions const& options)
{
    return std::make_shared<LoopbackHttpClient>(executor, options);
}

} // namespace tillgrove::core
