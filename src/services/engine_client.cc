/*
 * Talks to the engine's HTTP API at one base address through a shared HTTP client. status fetches
 * the auth status as JSON. wait_ready polls status on a timer until an answer comes or the limit
 * passes. ensure_account reads status to choose between registering a fresh random password and
 * checking that the credential store already holds one. Failures become EngineError kinds, and
 * sentence turns them into text. new_engine_client builds the client, and engine_factory wraps it
 * as an EngineApi maker.
 */
#include "services/engine_client.h"

#include <array>
#include <cstddef>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/engine_login.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/random.h"

namespace tillgrove::services
{

namespace
{

namespace net = boost::asio;
using nlohmann::json;

// 62 characters, which is why AcceptBelow is 248 (4 × 62).
constexpr std::string_view PasswordAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t PasswordLength = 32;
// The largest multiple of 62 that fits in a byte: bytes at or above it are drawn again, so every
// character is equally likely.
constexpr unsigned AcceptBelow = 248;

// detail defaults to empty, as for ForeignAccount, which needs none.
tl::unexpected<EngineError> engine_error(EngineErrorKind kind, std::string detail = {})
{
    return tl::unexpected(EngineError{kind, std::move(detail)});
}

} // namespace

std::string EngineError::sentence() const
{
    switch (kind)
    {
    case EngineErrorKind::ForeignAccount:
        return "This computer's engine already has an account Tillgrove doesn't know. Use \"Start over\" to reset it.";
    case EngineErrorKind::NoAnswer:
        return "The engine didn't answer: " + detail;
    // Refused breaks out to the final return, so every path returns a sentence.
    case EngineErrorKind::Refused:
        break;
    }
    return "The engine refused the new account: " + detail;
}

bool needs_setup(json const& status)
{
    if (!status.is_object())
    {
        return false;
    }
    auto it = status.find("needsSetup");
    // A missing key, a string "true" or the number 1 all count as no setup needed.
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

std::string new_engine_password()
{
    std::string password;
    password.reserve(PasswordLength);
    std::array<std::byte, 64> pool{};
    // Bytes are taken until 32 are accepted. For example, 250 is skipped, and 70 gives 70 % 62 =
    // 8, which is 'I'. With 248 of 256 values accepted, one pool of 64 is nearly always enough,
    // and the inner size check drops the surplus.
    while (password.size() < PasswordLength)
    {
        platform::random_bytes(pool);
        for (auto b : pool)
        {
            auto const value = std::to_integer<unsigned>(b);
            if (value < AcceptBelow && password.size() < PasswordLength)
            {
                password.push_back(PasswordAlphabet[value % PasswordAlphabet.size()]);
            }
        }
    }
    return password;
}

EngineClient::EngineClient(std::string base, std::shared_ptr<core::HttpClient> http)
    : base_(std::move(base))
    , http_(std::move(http))
{
}

net::awaitable<base::Result<json, EngineError>> EngineClient::status()
{
    core::HttpRequest request;
    request.url = base_ + "/api/auth/status";
    auto answer = co_await http_->send(std::move(request));
    if (!answer)
    {
        co_return engine_error(EngineErrorKind::NoAnswer, answer.error().message);
    }
    // A body that couldn't be read fully counts as no answer, like a failed send.
    if (answer->body_error)
    {
        co_return engine_error(EngineErrorKind::NoAnswer, *answer->body_error);
    }
    // The status code is not looked at: any JSON answer means the engine is up.
    auto value = core::parse_json(answer->body, core::DuplicateKeys::KeepLast);
    if (!value)
    {
        co_return engine_error(EngineErrorKind::NoAnswer, "error decoding response body: " + value.error());
    }
    co_return std::move(*value);
}

net::awaitable<bool> EngineClient::wait_ready(std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // One timer is reused for every pause of this wait.
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        if (auto answer = co_await status(); answer)
        {
            co_return true;
        }
        // The error itself is dropped: an engine that is still starting looks the same.
        if (std::chrono::steady_clock::now() >= deadline)
        {
            co_return false;
        }
        // The pause starts only after a failed request ends, so tries are spaced by the request
        // time plus 500 ms.
        pause.expires_after(EngineRetryPause);
        auto [ec] = co_await pause.async_wait(core::use_nothrow);
        // A wait that fails, such as a cancelled timer, ends the wait as not ready.
        if (ec)
        {
            co_return false;
        }
    }
}

net::awaitable<base::Result<void, EngineError>> EngineClient::ensure_account(platform::SecretStore& store)
{
    auto status_answer = co_await status();
    if (!status_answer)
    {
        co_return tl::unexpected(status_answer.error());
    }
    if (!needs_setup(*status_answer))
    {
        // Only the presence of a stored password is checked, not that it matches the engine's
        // account.
        if (store.get(EnginePasswordName))
        {
            co_return base::Result<void, EngineError>{};
        }
        co_return engine_error(EngineErrorKind::ForeignAccount);
    }

    // A password is drawn only when the engine still asks for its first account.
    core::EngineLogin login{new_engine_password()};
    core::HttpRequest request;
    request.method = "POST";
    request.url = base_ + "/api/auth/register";
    request.headers.emplace_back("content-type", "application/json");
    request.body = core::engine_login_body(login);
    auto answer = co_await http_->send(std::move(request));
    if (!answer)
    {
        co_return engine_error(EngineErrorKind::NoAnswer, answer.error().message);
    }
    // Any non-2xx status is Refused, with the body as detail, or empty text when the body couldn't
    // be read.
    if (answer->status < 200 || answer->status > 299)
    {
        // The refused password is dropped with `login`.
        co_return engine_error(EngineErrorKind::Refused,
                               answer->body_error ? std::string() : core::lossy_utf8(answer->body));
    }
    // Stored only once the engine has taken it; a failed store leaves an account nobody can use,
    // which the next call reports as ForeignAccount.
    if (auto saved = store.set(EnginePasswordName, login.password); !saved)
    {
        // A store failure is reported as Refused, with the store's own message.
        co_return engine_error(EngineErrorKind::Refused, saved.error().message);
    }
    co_return base::Result<void, EngineError>{};
}

base::Result<std::unique_ptr<EngineClient>> new_engine_client(std::uint16_t port, std::chrono::milliseconds deadline)
{
    auto http = core::make_http_client(core::HttpClientOptions{deadline});
    if (!http)
    {
        return base::fail("http client: " + http.error().message);
    }
    return std::make_unique<EngineClient>("http://127.0.0.1:" + std::to_string(port), std::move(*http));
}

EngineFactory engine_factory()
{
    // new_engine_client's error passes through unchanged. The client gets the default
    // EngineDeadline and becomes an EngineApi pointer.
    return [](std::uint16_t port) -> base::Result<std::unique_ptr<EngineApi>>
    {
        auto client = new_engine_client(port);
        if (!client)
        {
            return tl::unexpected(client.error());
        }
        return std::unique_ptr<EngineApi>(std::move(*client));
    };
}

} // namespace tillgrove::services
