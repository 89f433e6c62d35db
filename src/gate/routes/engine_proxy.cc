#include "gate/routes/engine_proxy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/async.h"
#include "core/header_text.h"
#include "gate/engine_session.h"
#include "gate/gate_state.h"
#include "gate/http/engine_answer.h"
#include "gate/http/engine_wait.h"
#include "gate/http/exchange.h"
#include "gate/http/head_reader.h"
#include "gate/http/socket_write.h"
#include "gate/http/target.h"
#include "gate/phones.h"
#include "gate/routes/bridge.h"
#include "gate/routes/engine_heads.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::use_nothrow;

namespace
{

bool is_token_segment(std::string_view segment)
{
    return is_key_name(segment.substr(0, segment.find('=')));
}

// Unparsed bytes the relay holds while it waits for the rest of a chunk's framing; more means the
// engine's framing is broken.
constexpr std::size_t FramingLimit = 4 * EngineReadSize;

// The engine's answer: its head read, its body still to come on the socket.
struct EngineAnswer
{
    EngineConnectionPtr connection;

    [[nodiscard]] EngineAnswerParser& parser() const { return connection->parser; }
    [[nodiscard]] beast::flat_buffer& buffer() const { return connection->buffer; }
};

// Why the phone gets no answer of the engine: the refusal it gets instead, with its message.
struct Unanswered
{
    Refusal refusal = Refusal::Engine;
    std::string message;
};
using Asked = base::Result<EngineAnswer, Unanswered>;

tl::unexpected<Unanswered> unanswered(std::string message)
{
    return tl::unexpected(Unanswered{Refusal::Engine, std::move(message)});
}

// A step toward the engine that failed with `error`, or that the watch cut at its deadline: a late
// answer is 504, a late connect or write 502.
tl::unexpected<Unanswered> engine_failed(EngineWait const& wait, std::string const& error)
{
    auto const missed = wait.missed();
    if (missed == EngineDue::Nothing)
    {
        return unanswered("The engine didn't answer: " + error);
    }
    auto const late = beast::error_code(beast::error::timeout).message();
    return tl::unexpected(Unanswered{missed == EngineDue::Head ? Refusal::EngineLate : Refusal::Engine,
                                     "The engine didn't answer: " + late});
}

// A body of at most this many bytes is kept whole before it goes to the engine, so the request can be
// sent again after the engine refused its token; a larger one streams through as it arrives.
constexpr std::size_t KeptBodyLimit = 256 * 1024;
constexpr std::size_t StreamReadSize = 64 * 1024;

// The answer's head read straight into the parser, interim answers passed over; what arrives past it
// stays in the buffer.
net::awaitable<beast::error_code> read_answer_head(EngineAnswer& answer)
{
    return read_head(answer.connection->socket, answer.buffer(), answer.parser());
}

// One try on one connection: the request written, then the answer's head read, each within its
// deadline of `wait` when the phone's connection is watched. The error comes with whether the request
// was written whole.
net::awaitable<std::pair<beast::error_code, bool>> exchange_once(EngineAnswer& answer,
                                                                 std::array<net::const_buffer, 2> const& request,
                                                                 EngineWait& wait,
                                                                 std::chrono::seconds answer_deadline,
                                                                 WatchedConnection* watched)
{
    wait.writing();
    beast::error_code write_error;
    auto const written = write_at_once(answer.connection->socket, request, write_error);
    if (!write_error && written < net::buffer_size(request))
    {
        write_error = co_await write_rest(answer.connection->socket, request, written, watched);
    }
    if (write_error)
    {
        co_return std::pair{write_error, false};
    }
    wait.awaiting_answer(answer_deadline);
    co_return std::pair{co_await read_answer_head(answer), true};
}

// Sends the phone's request, read whole, on a pooled connection, or a new one. The pool hands out no
// connection it found closed; one the engine closes after that last look fails before any byte of the
// answer: the request then goes once more on a fresh connection when the engine can't have had all of it
// (its write failed), whatever its method, or when its method has no effect. Any other may have reached
// an engine that acted on it and then closed (it restarted, say): sending it again would do its work
// twice.
TG_FRAME_DELETE_WARNING_OFF
net::awaitable<Asked> forward_to_engine(GateState& state,
                                        RequestHead const& phone_head,
                                        std::string_view token,
                                        std::string const& body,
                                        WatchedConnection* watched)
{
    auto& client = state.proxy_client;
    bool const head_request = phone_head.method() == http::verb::head;
    bool const without_effect = core::is_method_without_effect(phone_head.method_string());
    if (!core::is_plain_header_value(token))
    {
        co_return unanswered("The engine's token can't be sent in a header.");
    }
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        auto const caller = co_await net::this_coro::executor;
        EngineAnswer answer{attempt == 0 ? client.take_idle(caller) : nullptr};
        bool const pooled = answer.connection != nullptr;
        if (!pooled)
        {
            answer.connection = client.unconnected(caller);
        }
        EngineWait wait(watched, &answer.connection->socket, true);
        if (!pooled)
        {
            wait.writing();
            auto connected = co_await client.connect(*answer.connection);
            if (!connected)
            {
                co_return engine_failed(wait, connected.error().message);
            }
        }
        answer.parser().start(head_request);
        auto& head = answer.connection->request_head;
        write_request_head(head, phone_head, token, BodyFraming{body.size(), !body.empty()});
        auto const [error, wrote] = co_await exchange_once(
            answer, {net::buffer(head), net::buffer(body)}, wait, state.engine_answer_deadline, watched);
        if (!error)
        {
            co_return std::move(answer);
        }
        close_quietly(answer.connection->socket);
        // A pooled connection the engine closed after the pool's look fails before any byte of the answer.
        bool const nothing_arrived = answer.buffer().size() == 0 && !answer.parser().got_some();
        // Not when the phone has gone meanwhile, which closed the connection, nor past a deadline.
        bool const phone_waits =
            (watched == nullptr || watched->entry.socket->is_open()) && wait.missed() == EngineDue::Nothing;
        if (pooled && (!wrote || (nothing_arrived && without_effect)) && phone_waits)
        {
            continue;
        }
        co_return engine_failed(wait, error.message());
    }
    // Not reached: the second attempt is always on a fresh connection, whose outcome returns above.
    co_return unanswered("The engine didn't answer: the connection ended before the answer");
}
TG_FRAME_DELETE_WARNING_ON

// Writes one piece of a streamed body, in a chunk of its own when the body goes in chunks; with the
// phone's connection watched, each write must move a byte within WriteDeadline.
net::awaitable<beast::error_code>
write_piece(net::ip::tcp::socket& socket, std::string_view piece, bool chunked, WatchedConnection* watched)
{
    if (piece.empty())
    {
        co_return beast::error_code{};
    }
    char size_line[24];
    auto const size_length = chunked ? std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size()) : 0;
    std::array<net::const_buffer, 2> const out{net::buffer(size_line, static_cast<std::size_t>(size_length)),
                                               net::buffer(piece)};
    auto ec = co_await write_rest(socket, out, 0, watched);
    if (!ec && chunked)
    {
        ec = co_await write_rest(socket, {net::buffer("\r\n", 2), net::const_buffer()}, 0, watched);
    }
    co_return ec;
}

// Sends the phone's request with a body too large to keep on a new connection, the body passed on as it
// arrives from the phone, starting with `first` (what was read of it so far): only a piece at a time is
// held. The phone's length goes with it, or chunks when it sent none. There is no second try.
TG_FRAME_DELETE_WARNING_OFF
net::awaitable<Asked> forward_streaming(GateState& state, Exchange& exchange, std::string_view token, std::string first)
{
    if (!core::is_plain_header_value(token))
    {
        co_return unanswered("The engine's token can't be sent in a header.");
    }
    auto const caller = co_await net::this_coro::executor;
    EngineAnswer answer{state.proxy_client.unconnected(caller)};
    auto* const watched = exchange.watched();
    EngineWait wait(watched, &answer.connection->socket);
    wait.writing();
    if (auto connected = co_await state.proxy_client.connect(*answer.connection); !connected)
    {
        co_return engine_failed(wait, connected.error().message);
    }
    auto const& phone_head = exchange.head();
    answer.parser().start(phone_head.method() == http::verb::head);
    std::optional<std::uint64_t> length;
    if (auto const announced = exchange.parser().content_length())
    {
        length = *announced;
    }
    auto& head = answer.connection->request_head;
    write_request_head(head, phone_head, token, BodyFraming{length, true});
    auto& engine = answer.connection->socket;
    bool const chunked = !length;
    // The phone's body is read with nothing due from the engine; each write to the engine has its deadline.
    wait.nothing_due();
    beast::error_code error = co_await write_rest(engine, {net::buffer(head), net::const_buffer()}, 0, watched);
    auto& body = exchange.parser().body();
    body = std::move(first);
    // Larger reads for a large body; the connection gives the memory back once the request is done.
    exchange.buffer().reserve(StreamReadSize);
    for (;;)
    {
        if (!error && exchange.parser().is_done())
        {
            // What is left to write can be late only toward the engine: the phone can be told then.
            wait.read_whole();
            wait.writing();
        }
        if (!error)
        {
            error = co_await write_piece(engine, body, chunked, watched);
        }
        if (error)
        {
            close_quietly(engine);
            co_return engine_failed(wait, error.message());
        }
        body.clear();
        if (exchange.parser().is_done())
        {
            break;
        }
        auto piece = co_await exchange.read_body_piece();
        if (!piece)
        {
            close_quietly(engine);
            co_return unanswered(piece.error().message);
        }
    }
    if (chunked)
    {
        error = co_await write_rest(engine, {net::buffer("0\r\n\r\n", 5), net::const_buffer()}, 0, watched);
    }
    if (!error)
    {
        wait.awaiting_answer(state.engine_answer_deadline);
        error = co_await read_answer_head(answer);
    }
    if (error)
    {
        close_quietly(engine);
        co_return engine_failed(wait, error.message());
    }
    co_return std::move(answer);
}
TG_FRAME_DELETE_WARNING_ON

// What the parser accepts of the engine's buffered bytes, to be passed on as they are; none when the
// engine's answer is broken. Once the engine has closed, an answer that ends that way (no length, not
// chunked) is complete, any other is cut short.
std::optional<std::size_t> take_ready(EngineAnswer& answer, bool engine_ended)
{
    auto& parser = answer.parser();
    auto& buffer = answer.buffer();
    std::size_t ready = 0;
    if (!parser.is_done() && buffer.size() > 0)
    {
        beast::error_code ec;
        ready = parser.put(buffer.data(), ec);
        if (ec && ec != http::error::need_more)
        {
            return std::nullopt;
        }
    }
    if (engine_ended && !parser.is_done())
    {
        beast::error_code ec;
        parser.put_eof(ec);
        if (ec)
        {
            return std::nullopt;
        }
    }
    return ready;
}

// What goes to the phone next: the head when it has not gone yet, and the body bytes ready. The head
// goes out at once when nothing of the body has arrived yet (a stream must show its head before its
// first event); otherwise in one write with the first piece of the body, since a head and body in two
// small writes meet Nagle's delay on the phone's connection.
std::array<net::const_buffer, 2>
next_out(std::string_view head, EngineAnswer const& answer, bool head_sent, std::size_t ready)
{
    return {
        head_sent ? net::const_buffer() : net::buffer(head.data(), head.size()),
        net::buffer(answer.buffer().data().data(), ready),
    };
}

// Reads more of the answer from the engine: false when the read failed, or when the bytes held
// waiting for the rest of a chunk's framing reach FramingLimit. The engine closing is no failure
// here (`engine_ended`): whether the answer was whole then is the parser's to say.
net::awaitable<bool> read_more(EngineAnswer& answer, bool& engine_ended)
{
    auto& buffer = answer.buffer();
    if (buffer.size() >= FramingLimit)
    {
        co_return false;
    }
    auto [error, n] = co_await answer.connection->socket.async_read_some(buffer.prepare(EngineReadSize), use_nothrow);
    buffer.commit(n);
    if (error == net::error::eof)
    {
        engine_ended = true;
        co_return true;
    }
    co_return !error;
}

// An answer that failed halfway: the phone can't be told in the middle of an answer, so its
// connection ends too.
void break_off(Exchange& exchange, EngineAnswer& answer)
{
    close_quietly(answer.connection->socket);
    exchange.answered(false);
}

// After the answer's last byte went to the phone: the engine connection goes back to the pool when it
// stays open with nothing left over. An answer whose end was the engine closing ends the phone's
// connection too: the phone can tell its end only that way.
void finish_relay(GateState& state, Exchange& exchange, EngineAnswer& answer)
{
    auto const& parser = answer.parser();
    bool const engine_keeps = parser.keep_alive() && !parser.need_eof();
    bool const phone_keep_alive = exchange.parser().keep_alive() && engine_keeps;
    if (engine_keeps && answer.buffer().size() == 0)
    {
        state.proxy_client.give_back(std::move(answer.connection));
    }
    else
    {
        close_quietly(answer.connection->socket);
    }
    exchange.answered(phone_keep_alive);
}

// Relays the engine's answer to the phone as it arrives: the head rewritten, the body as the engine's
// own bytes, framing included (chunks are passed on as chunks, so server-sent events reach the phone
// as they are produced).
net::awaitable<void> relay_answer(GateState& state, Exchange& exchange, EngineAnswer& answer)
{
    EngineWait wait(exchange.watched(), &answer.connection->socket);
    bool head_sent = false;
    bool engine_ended = false;
    // Only a phone whose connection ends after this answer pays for a head of its own.
    bool const phone_closes = !exchange.parser().keep_alive();
    std::string const closing = phone_closes ? head_closing_phone(answer.parser().phone_head()) : std::string();
    std::string_view const head = phone_closes ? std::string_view(closing) : answer.parser().phone_head();
    for (;;)
    {
        auto const ready = take_ready(answer, engine_ended);
        if (!ready)
        {
            break_off(exchange, answer);
            co_return;
        }
        if (!head_sent || *ready > 0)
        {
            auto const out = next_out(head, answer, head_sent, *ready);
            beast::error_code error;
            auto const written = write_at_once(exchange.stream(), out, error);
            if (!error && written < net::buffer_size(out))
            {
                error = co_await write_rest(exchange.stream(), out, written, exchange.watched());
            }
            if (error)
            {
                break_off(exchange, answer);
                co_return;
            }
            head_sent = true;
            answer.buffer().consume(*ready);
        }
        if (answer.parser().is_done())
        {
            finish_relay(state, exchange, answer);
            co_return;
        }
        if (!co_await read_more(answer, engine_ended))
        {
            break_off(exchange, answer);
            co_return;
        }
    }
}

// The engine's token for the phone's request. While the request waits for another one's sign-in, the
// phone's hang-up closes its connection, and then it does not sign in itself: a stalled engine would
// otherwise hold every abandoned request for a sign-in of its own, one after the other.
net::awaitable<base::Result<std::string>> sign_in_for(Exchange& exchange, EngineSession& session)
{
    EngineWait wait(exchange.watched(), nullptr);
    co_return co_await engine_sign_in(session, &exchange.stream());
}

} // namespace

void append_forwarded_target(std::string& out, std::string_view phone_target, std::string_view engine_token)
{
    auto const parts = split_target(phone_target);
    out.append(parts.path);
    if (!parts.query)
    {
        return;
    }
    auto const encoded = form_encode(engine_token);
    out += '?';
    std::string_view query = *parts.query;
    for (bool first = true;; first = false)
    {
        auto const amp = query.find('&');
        if (!first)
        {
            out += '&';
        }
        auto const segment = query.substr(0, amp);
        if (is_token_segment(segment))
        {
            out.append("token=").append(encoded);
        }
        else
        {
            out.append(segment);
        }
        if (amp == std::string_view::npos)
        {
            break;
        }
        query.remove_prefix(amp + 1);
    }
}

std::string forwarded_target(std::string_view phone_target, std::string_view engine_token)
{
    std::string target;
    append_forwarded_target(target, phone_target, engine_token);
    return target;
}

TG_FRAME_DELETE_WARNING_OFF
// The engine's answer to the phone's request, sent with the cached token (a sign-in first when there
// is none). A refused token is forgotten and the request sent once more after a new sign-in, except
// for upgrades, whose refusal goes to the phone unchanged. The error is the phone's 502 message.
// A body too large to keep streams through (forward_streaming) and its refusal goes to the phone as
// it is.
net::awaitable<Asked> ask_engine(GateState& state, Exchange& exchange, std::string body, bool whole, bool upgrade)
{
    auto const& head = exchange.head();
    auto& session = state.engine_session;
    base::Result<std::string> token = session.cached_token().value_or(std::string());
    if (token->empty())
    {
        token = co_await sign_in_for(exchange, session);
    }
    if (!token)
    {
        co_return unanswered(token.error().message);
    }
    if (!whole)
    {
        co_return co_await forward_streaming(state, exchange, *token, std::move(body));
    }
    auto answer = co_await forward_to_engine(state, head, *token, body, exchange.watched());
    if (!answer || answer->parser().status() != 401 || upgrade)
    {
        co_return answer;
    }
    // The refused answer's body is not needed; its connection is simply dropped.
    close_quietly(answer->connection->socket);
    session.forget_token(*token);
    token = co_await sign_in_for(exchange, session);
    if (!token)
    {
        co_return unanswered(token.error().message);
    }
    answer = co_await forward_to_engine(state, head, *token, body, exchange.watched());
    if (answer && answer->parser().status() == 401)
    {
        close_quietly(answer->connection->socket);
        co_return unanswered("The engine refused its own sign-in.");
    }
    co_return answer;
}

net::awaitable<std::optional<Answer>>
engine_route(GateState& state, Exchange& exchange, std::string const& phone_id, std::uint64_t answer_withdrawals)
{
    bool const upgrade = exchange.head().find(http::field::upgrade).has_value();
    // Most requests have their whole body (or none) with the head: those don't wait for it.
    std::string body = exchange.body_at_hand().value_or(std::string());
    bool whole = true;
    if (!exchange.body_read())
    {
        auto started = co_await exchange.read_body_start(KeptBodyLimit);
        if (!started)
        {
            co_return refuse(Refusal::Engine, started.error().message);
        }
        whole = *started;
        body = std::move(exchange.parser().body());
        exchange.parser().body().clear();
    }
    auto answer = co_await ask_engine(state, exchange, std::move(body), whole, upgrade);
    if (!answer)
    {
        co_return refuse(answer.error().refusal, answer.error().message);
    }
    // Every x-refreshed-token was left out of the phone's head; a plain first one is the token now.
    if (auto const& refreshed = answer->parser().refreshed_token())
    {
        state.engine_session.cache_token(*refreshed);
    }
    if (upgrade && answer->parser().status() == 101)
    {
        auto greeting = answer->parser().phone_head();
        auto phone = exchange.take_connection();
        auto const executor = phone.socket.get_executor();
        // Refused when the phone was removed or the gate paused while the engine answered: both
        // connections are closed then.
        (void)start_bridge(state,
                           phone_id,
                           executor,
                           BridgeEnd{std::move(phone.socket), std::move(phone.leftover), std::move(phone.slot)},
                           BridgeEnd{std::move(answer->connection->socket), std::move(answer->buffer()), {}},
                           std::move(greeting),
                           phone.watch);
        co_return std::nullopt;
    }
    // The answer goes only to a phone that may still have it.
    if (state.answer_withdrawals.load() != answer_withdrawals && !phone_still_admitted(state, phone_id))
    {
        close_quietly(answer->connection->socket);
        co_return current_settings(state.switches).paused ? refuse(Refusal::Paused) : refuse(Refusal::Unpaired);
    }
    co_await relay_answer(state, exchange, *answer);
    co_return std::nullopt;
}

TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::gate
