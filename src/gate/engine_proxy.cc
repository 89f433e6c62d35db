#include "gate/engine_proxy.h"

#include <array>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "gate/bridge.h"
#include "gate/engine_session.h"
#include "gate/exchange.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::use_nothrow;

namespace
{

constexpr std::size_t RelayBufferSize = 16 * 1024;

using EngineParser = http::response_parser<http::buffer_body>;

// The engine's answer: its head read, its body still to come on the socket.
struct EngineAnswer
{
    net::ip::tcp::socket socket;
    beast::flat_buffer buffer;
    std::unique_ptr<EngineParser> parser;

    http::response_header<>& head() { return parser->get().base(); }
};

bool is_plain(std::string_view value)
{
    for (char c : value)
    {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
        {
            return false;
        }
    }
    return true;
}

void close_quietly(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // The connection is dropped either way.
    socket.close(ignored);
}

// The phone's request as the engine gets it: every header in order except the phone's key, its
// credentials and its framing, then the engine's token. The body is the collected bytes with a length
// of its own: a copied Content-Length or Transfer-Encoding beside a re-serialised body could disagree
// with it and let one request be read as two.
core::Result<http::request<http::string_body>>
build_request(RequestHead const& head, std::string_view token, std::string const& body)
{
    if (!is_plain(token))
    {
        return core::fail("The engine's token can't be sent in a header.");
    }
    http::request<http::string_body> request;
    if (head.method() == http::verb::unknown)
    {
        request.method_string(head.method_string());
    }
    else
    {
        request.method(head.method());
    }
    request.target(forwarded_target(head.target(), token));
    request.version(11);
    bool had_body = false;
    for (auto const& field : head)
    {
        auto const name = field.name();
        if (name == http::field::content_length || name == http::field::transfer_encoding)
        {
            had_body = true;
            continue;
        }
        if (name == http::field::authorization || beast::iequals(field.name_string(), "x-tillgrove-key"))
        {
            continue;
        }
        request.insert(field.name_string(), field.value());
    }
    request.set(http::field::authorization, std::string("Bearer ").append(token));
    if (had_body || !body.empty())
    {
        request.body() = body;
        request.content_length(body.size());
    }
    return request;
}

// Sends the request on a pooled connection, or a new one. A pooled connection that the engine closed
// while it sat idle fails before any byte of the answer: the request then goes once more on a fresh
// connection.
net::awaitable<core::Result<EngineAnswer>>
send_to_engine(ProxyClient& client, http::request<http::string_body>& request, bool head_request)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        auto const caller = co_await net::this_coro::executor;
        auto socket = attempt == 0 ? client.take_idle(caller) : std::nullopt;
        bool const pooled = socket.has_value();
        if (!socket)
        {
            auto fresh = co_await client.connect(caller);
            if (!fresh)
            {
                co_return core::fail("The engine didn't answer: " + fresh.error().message);
            }
            socket.emplace(std::move(*fresh));
        }
        EngineAnswer answer{std::move(*socket), {}, nullptr};
        // Room for a whole small answer in one read: a buffer grown from nothing reads 512 bytes
        // first, which splits a head and its body into two reads and two writes to the phone.
        answer.buffer.reserve(RelayBufferSize);
        auto [write_error, written] = co_await http::async_write(answer.socket, request, use_nothrow);
        if (write_error)
        {
            close_quietly(answer.socket);
            if (pooled)
            {
                continue;
            }
            co_return core::fail("The engine didn't answer: " + write_error.message());
        }
        boost::system::error_code read_error;
        for (;;)
        {
            answer.parser = std::make_unique<EngineParser>();
            answer.parser->body_limit(boost::none);
            answer.parser->header_limit(RequestHeaderLimit);
            answer.parser->skip(head_request);
            auto [ec, n] = co_await http::async_read_header(answer.socket, answer.buffer, *answer.parser, use_nothrow);
            if (ec)
            {
                read_error = ec;
                break;
            }
            auto const status = answer.head().result_int();
            // Interim answers (100 Continue, 102, 103) are not the answer; 101 is.
            if (status >= 100 && status < 200 && status != 101)
            {
                continue;
            }
            co_return std::move(answer);
        }
        close_quietly(answer.socket);
        bool const nothing_arrived = answer.buffer.size() == 0 && !answer.parser->got_some();
        if (pooled && nothing_arrived)
        {
            continue;
        }
        co_return core::fail("The engine didn't answer: " + read_error.message());
    }
    // Not reached: the second attempt is always on a fresh connection, whose outcome returns above.
    co_return core::fail("The engine didn't answer: the connection ended before the answer");
}

net::awaitable<core::Result<EngineAnswer>>
forward_to_engine(GateState& state, RequestHead const& head, std::string_view token, std::string const& body)
{
    auto request = build_request(head, token, body);
    if (!request)
    {
        co_return tl::unexpected(request.error());
    }
    co_return co_await send_to_engine(state.proxy_client, *request, head.method() == http::verb::head);
}

// Removes every x-refreshed-token; a plain first value becomes the cached token.
void take_refreshed_token(EngineSession& session, http::response_header<>& head)
{
    std::optional<std::string> refreshed;
    if (auto it = head.find("x-refreshed-token"); it != head.end() && is_plain(it->value()))
    {
        refreshed = std::string(it->value());
    }
    head.erase("x-refreshed-token");
    if (refreshed)
    {
        session.cache_token(std::move(*refreshed));
    }
}

// Relays the engine's answer to the phone as it arrives, with the engine's own framing (chunks are
// passed on as chunks, so server-sent events reach the phone as they are produced). The engine
// connection goes back to the pool when its answer was read whole and it stays open.
net::awaitable<void> relay_answer(GateState& state, Exchange& exchange, EngineAnswer answer)
{
    auto& parser = *answer.parser;
    auto& message = parser.get();
    bool const phone_keep_alive = exchange.parser().keep_alive() && message.keep_alive();
    http::response_serializer<http::buffer_body> serializer(message);
    // The head goes out at once when nothing of the body has arrived yet (a stream must show its head
    // before its first event); otherwise it goes out in one write with the first piece of the body,
    // since a head and body in two small writes meet Nagle's delay on the phone's connection.
    if (parser.is_done() || answer.buffer.size() == 0)
    {
        auto [head_error, head_written] = co_await http::async_write_header(exchange.stream(), serializer, use_nothrow);
        if (head_error)
        {
            close_quietly(answer.socket);
            exchange.answered(false);
            co_return;
        }
    }
    if (!parser.is_done())
    {
        std::array<char, RelayBufferSize> buffer;
        do
        {
            if (!parser.is_done())
            {
                message.body().data = buffer.data();
                message.body().size = buffer.size();
                auto [read_error, n] =
                    co_await http::async_read_some(answer.socket, answer.buffer, parser, use_nothrow);
                if (read_error && read_error != http::error::need_buffer)
                {
                    // The phone can't be told in the middle of an answer: its connection ends too.
                    close_quietly(answer.socket);
                    exchange.answered(false);
                    co_return;
                }
                message.body().size = buffer.size() - message.body().size;
                if (message.body().size == 0 && !parser.is_done())
                {
                    // Framing only (a chunk header): nothing to pass on yet. An empty piece must not
                    // reach the serializer, which would send it as the last chunk.
                    continue;
                }
                message.body().data = message.body().size > 0 ? buffer.data() : nullptr;
                message.body().more = !parser.is_done();
            }
            else
            {
                message.body().data = nullptr;
                message.body().size = 0;
                message.body().more = false;
            }
            auto [write_error, written] = co_await http::async_write(exchange.stream(), serializer, use_nothrow);
            if (write_error && write_error != http::error::need_buffer)
            {
                close_quietly(answer.socket);
                exchange.answered(false);
                co_return;
            }
        } while (!parser.is_done() || !serializer.is_done());
    }
    if (message.keep_alive() && parser.is_done() && answer.buffer.size() == 0)
    {
        state.proxy_client.give_back(std::move(answer.socket));
    }
    else
    {
        close_quietly(answer.socket);
    }
    exchange.answered(phone_keep_alive);
}

std::string serialize_head(http::response_header<> const& head)
{
    // The 101 answer: the engine's status line and headers, no body.
    std::string text = "HTTP/1.1 " + std::to_string(head.result_int()) + " " + std::string(head.reason()) + "\r\n";
    for (auto const& field : head)
    {
        text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    text += "\r\n";
    return text;
}

} // namespace

std::string form_encode(std::string_view value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
        {
            out += static_cast<char>(c);
        }
        else if (c == ' ')
        {
            out += '+';
        }
        else
        {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string replace_token_segment(std::string_view segment, std::string_view encoded_token)
{
    if (segment == "token" || (segment.size() > 5 && segment.starts_with("token=")))
    {
        return std::string("token=").append(encoded_token);
    }
    return std::string(segment);
}

std::string forwarded_target(std::string_view phone_target, std::string_view engine_token)
{
    auto const parts = split_target(phone_target);
    std::string target(parts.path);
    if (!parts.query)
    {
        return target;
    }
    auto const encoded = form_encode(engine_token);
    target += '?';
    std::string_view query = *parts.query;
    for (bool first = true;; first = false)
    {
        auto const amp = query.find('&');
        if (!first)
        {
            target += '&';
        }
        target += replace_token_segment(query.substr(0, amp), encoded);
        if (amp == std::string_view::npos)
        {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return target;
}

net::awaitable<std::optional<Answer>> engine_route(GateState& state, Exchange& exchange, std::string const& phone_id)
{
    auto& session = state.engine_session;
    bool const upgrade = exchange.head().find(http::field::upgrade) != exchange.head().end();
    auto body = co_await exchange.read_body();
    if (!body)
    {
        co_return refuse(Refusal::Engine, body.error().message);
    }
    auto token = co_await engine_sign_in(session);
    if (!token)
    {
        co_return refuse(Refusal::Engine, token.error().message);
    }
    auto answer = co_await forward_to_engine(state, exchange.head(), *token, *body);
    if (!answer)
    {
        co_return refuse(Refusal::Engine, answer.error().message);
    }
    if (answer->head().result() == http::status::unauthorized && !upgrade)
    {
        // The refused answer's body is not needed; its connection is simply dropped.
        close_quietly(answer->socket);
        session.forget_token(*token);
        token = co_await engine_sign_in(session);
        if (!token)
        {
            co_return refuse(Refusal::Engine, token.error().message);
        }
        answer = co_await forward_to_engine(state, exchange.head(), *token, *body);
        if (!answer)
        {
            co_return refuse(Refusal::Engine, answer.error().message);
        }
        if (answer->head().result() == http::status::unauthorized)
        {
            close_quietly(answer->socket);
            co_return refuse(Refusal::Engine, "The engine refused its own sign-in.");
        }
    }
    take_refreshed_token(session, answer->head());

    if (upgrade && answer->head().result() == http::status::switching_protocols)
    {
        auto greeting = serialize_head(answer->head());
        auto phone = exchange.take_connection();
        auto executor = co_await net::this_coro::executor;
        start_bridge(state,
                     phone_id,
                     executor,
                     BridgeEnd{phone.stream.release_socket(), std::move(phone.leftover)},
                     BridgeEnd{std::move(answer->socket), std::move(answer->buffer)},
                     std::move(greeting));
        co_return std::nullopt;
    }
    co_await relay_answer(state, exchange, std::move(*answer));
    co_return std::nullopt;
}

} // namespace tillgrove::gate
