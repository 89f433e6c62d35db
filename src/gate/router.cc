/*
 * Classifies a request path and sends the request to its handler. The blocked auth paths, health,
 * pairing and the control API are answered without a phone key, while screen and engine requests
 * must first match a paired phone. The phone is identified from the key that key_candidate finds;
 * its SHA-256 is cached per connection in a KeyMemo and looked up under the phone store's lock.
 */
#include "gate/router.h"

#include "core/crypto.h"
#include "gate/control_api.h"
#include "gate/engine_proxy.h"
#include "gate/gate_state.h"
#include "gate/pairing.h"
#include "gate/screen.h"
#include "gate/unix_time.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

constexpr std::string_view ControlPrefix = "/__tillgrove/control/";

} // namespace

Route match_route(std::string_view path)
{
    if (path.empty())
    {
        path = "/";
    }
    if (path == "/api/auth/login" || path == "/api/auth/register")
    {
        return Route::Blocked;
    }
    if (path == "/__tillgrove/health")
    {
        return Route::Health;
    }
    if (path == "/__tillgrove/pair")
    {
        return Route::Pair;
    }
    // Only exact paths or the listed prefixes match. ControlPrefix ends in a slash, so
    // "/__tillgrove/control" on its own, like "/__screenshot", falls through to the engine.
    if (path.starts_with(ControlPrefix))
    {
        return Route::Control;
    }
    if (path == "/__screen" || path.starts_with("/__screen/"))
    {
        return Route::Screen;
    }
    return Route::Engine;
}

std::optional<std::string> authenticate_phone(GateState& state, RequestHead const& head, KeyMemo* memo)
{
    auto candidate = key_candidate(head.target(), head.find(http::field::authorization), head.find("x-tillgrove-key"));
    if (!candidate)
    {
        return std::nullopt;
    }
    // Every phone request passes here: the digest is taken before the lock that all of them share, and
    // only when the connection's last request carried another key. The phone list is consulted anew
    // each time, so a removed phone is refused at once.
    KeyMemo fresh;
    // Without a memo, a throwaway one is used, so the key is hashed on every call.
    auto& known = memo != nullptr ? *memo : fresh;
    if (known.digest.empty() || known.key != *candidate)
    {
        known.digest = core::sha256_hex(*candidate);
        known.key = std::move(*candidate);
    }
    std::lock_guard lock(state.phone_store.mutex);
    return match_phone_digest(state.phone_store.value, known.digest, unix_now());
}

net::awaitable<std::optional<Answer>> route_request(GateState& state, Exchange& exchange)
{
    auto const route = match_route(exchange.path());
    switch (route)
    {
    case Route::Blocked:
        co_return refuse(Refusal::Blocked);
    case Route::Health:
        co_return json_answer(http::status::ok, {{"ok", true}, {"paused", current_settings(state).paused}});
    case Route::Pair:
        // Pairing accepts POST only, and is refused while the gate is paused, before the pairing
        // handler reads anything.
        if (exchange.head().method() != http::verb::post)
        {
            co_return refuse(Refusal::Method);
        }
        if (current_settings(state).paused)
        {
            co_return refuse(Refusal::Paused);
        }
        co_return co_await pairing_route(state, exchange);
    case Route::Control:
        co_return co_await control_route(state, exchange);
    case Route::Screen:
    case Route::Engine:
        break;
    }
    // Authentication comes before the pause check, so an unpaired request is refused as unpaired
    // even while the gate is paused.
    auto const phone = authenticate_phone(state, exchange.head(), &exchange.key_memo());
    if (!phone)
    {
        co_return refuse(Refusal::Unpaired);
    }
    if (current_settings(state).paused)
    {
        co_return refuse(Refusal::Paused);
    }
    if (route == Route::Screen)
    {
        co_return co_await screen_route(state, exchange, *phone);
    }
    co_return co_await engine_route(state, exchange, *phone);
}

} // namespace tillgrove::gate
