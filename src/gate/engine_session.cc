/*
 * Signs the gate in to the engine over loopback HTTP and keeps the resulting token for forwarded
 * requests. engine_sign_in first tries the cached token without waiting, then takes sign_in_mutex
 * so that callers arriving together share one sign-in. sign_in_once sends the login through
 * post_login, reads the token from the JSON body and caches it. The token, a count of ended
 * sign-ins and the last failure are shared under token_lock_, so a caller that waited can take the
 * outcome of a sign-in that ended meanwhile.
 */
#include "gate/engine_session.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/json.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::use_nothrow;

namespace
{

// POST /api/auth/login on 127.0.0.1 with one deadline over the whole exchange. Beast has no proxy
// support, so the password can only go to the engine. The error is the client's own text.
net::awaitable<base::Result<std::string>> post_login(EngineSession const& session)
{
    beast::tcp_stream stream(co_await net::this_coro::executor);
    // Set once, so the expiry covers the connect, the write and the read together; when it passes,
    // the pending operation fails and its message becomes the error.
    stream.expires_after(SignInTimeout);
    auto [connect_error] = co_await stream.async_connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), session.port), use_nothrow);
    if (connect_error)
    {
        co_return base::fail(connect_error.message());
    }
    // 11 is HTTP/1.1, which needs the Host header set below.
    http::request<http::string_body> request{http::verb::post, "/api/auth/login", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(session.port));
    request.set(http::field::content_type, "application/json");
    // EngineLogin: compact, keys in byte order.
    auto body = core::wire_text(nlohmann::json{{"password", session.password}, {"username", "tillgrove"}});
    if (!body)
    {
        co_return base::fail(body.error().message);
    }
    request.body() = std::move(*body);
    // Sets Content-Length from the body's size.
    request.prepare_payload();
    // The connection serves this one exchange and is shut down after the answer.
    request.keep_alive(false);
    auto [write_error, written] = co_await http::async_write(stream, request, use_nothrow);
    if (write_error)
    {
        co_return base::fail(write_error.message());
    }
    // Bytes past the response stay in this local buffer and are dropped with it.
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    auto [read_error, read] = co_await http::async_read(stream, buffer, answer, use_nothrow);
    if (read_error)
    {
        co_return base::fail(read_error.message());
    }
    beast::error_code ignored;
    // The exchange is over; a failed shutdown changes nothing.
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    co_return std::move(answer.body());
}

// One sign-in: its token, cached, or the sentence for the phone's 502 answer.
net::awaitable<base::Result<std::string>> sign_in_once(EngineSession& session)
{
    auto body = co_await post_login(session);
    if (!body)
    {
        co_return base::fail("The engine didn't answer: " + body.error().message);
    }
    // The status is not examined: the body decides.
    auto value = core::parse_json(*body, core::DuplicateKeys::KeepLast);
    if (!value)
    {
        co_return base::fail("The engine answered oddly: " + value.error());
    }
    // A JSON answer that is not an object, or has no string "token", counts as a refusal, whatever
    // its status.
    if (value->is_object())
    {
        auto token = value->find("token");
        if (token != value->end() && token->is_string())
        {
            auto fresh = token->get<std::string>();
            // Cached before returning, so the callers waiting on sign_in_mutex find it through
            // cached_token.
            session.cache_token(fresh);
            co_return fresh;
        }
    }
    co_return base::fail("The engine refused the sign-in.");
}

} // namespace

EngineSession::EngineSession(net::any_io_executor const& ex,
                             std::string base_url_,
                             std::uint16_t port_,
                             std::string password_)
    : base_url(std::move(base_url_))
    , port(port_)
    , password(std::move(password_))
    , sign_in_mutex(ex)
{
    while (base_url.ends_with('/'))
    {
        base_url.pop_back();
    }
}

std::optional<std::string> EngineSession::cached_token()
{
    std::lock_guard lock(token_lock_);
    return token_;
}

void EngineSession::cache_token(std::string token)
{
    std::lock_guard lock(token_lock_);
    token_ = std::move(token);
}

void EngineSession::forget_token(std::string const& refused)
{
    std::lock_guard lock(token_lock_);
    if (token_ == refused)
    {
        token_.reset();
    }
}

std::uint64_t EngineSession::sign_ins_ended()
{
    std::lock_guard lock(token_lock_);
    return sign_ins_ended_;
}

std::optional<std::string> EngineSession::failure_since(std::uint64_t seen)
{
    std::lock_guard lock(token_lock_);
    // Example: a caller saw 3; one failed sign-in ends, the count is 4 and its failure is
    // returned. Had it succeeded, last_failure_ would be empty and nothing is returned; with the
    // count still 3, nothing is returned either.
    return sign_ins_ended_ != seen ? last_failure_ : std::nullopt;
}

void EngineSession::sign_in_ended(std::optional<std::string> failure)
{
    std::lock_guard lock(token_lock_);
    // Counted on success too, so failure_since can tell "ended and succeeded" from "not ended".
    ++sign_ins_ended_;
    last_failure_ = std::move(failure);
}

net::awaitable<base::Result<std::string>> engine_sign_in(EngineSession& session,
                                                         net::ip::tcp::socket const* waiting_phone)
{
    if (auto token = session.cached_token())
    {
        co_return std::move(*token);
    }
    // Read before waiting on the mutex, so a sign-in that ends during the wait makes the count
    // differ from seen.
    auto const seen = session.sign_ins_ended();
    // Held across the whole exchange: requests that arrive together wait here for one sign-in.
    auto guard = co_await session.sign_in_mutex.lock();
    // A guard that doesn't own the lock means the wait ended without it, and is answered like a
    // closed phone.
    if (!guard.owns_lock() || (waiting_phone != nullptr && !waiting_phone->is_open()))
    {
        co_return base::fail("The engine didn't answer: the sign-in was cancelled");
    }
    // A request that held the mutex before this one may have signed in already, or failed to.
    if (auto token = session.cached_token())
    {
        co_return std::move(*token);
    }
    // A sign-in that failed while this one waited gives its failure here, with no attempt of its
    // own.
    if (auto failure = session.failure_since(seen))
    {
        co_return base::fail(std::move(*failure));
    }
    auto outcome = co_await sign_in_once(session);
    // Recorded while the guard still holds the mutex, so the next holder sees this outcome before
    // it could start another sign-in.
    session.sign_in_ended(outcome ? std::nullopt : std::optional<std::string>(outcome.error().message));
    co_return outcome;
}

} // namespace tillgrove::gate
