#include "gate/routes/router.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "core/crypto.h"
#include "gate/gate_state.h"
#include "gate/http/target.h"
#include "gate/routes/control_api.h"
#include "gate/routes/engine_proxy.h"
#include "gate/routes/pairing.h"
#include "gate/routes/screen.h"
#include "gate/unix_time.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

constexpr std::string_view ControlPrefix = "/__tillgrove/control/";

constexpr std::array<std::string_view, 2> BlockedPaths{"/api/auth/login", "/api/auth/register"};

bool blocked_as_is(std::string_view path)
{
    while (path.size() > 1 && path.ends_with('/'))
    {
        path.remove_suffix(1);
    }
    return std::any_of(BlockedPaths.begin(),
                       BlockedPaths.end(),
                       [&](std::string_view b) { return path.size() == b.size() && boost::beast::iequals(path, b); });
}

} // namespace

std::string engine_route_path(std::string_view path)
{
    auto decoded = percent_decode(path);
    for (auto& c : decoded)
    {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Dot segments go as a URL resolver removes them: "." stays where it is, ".." takes the segment
    // before it with it.
    std::vector<std::string_view> segments;
    std::string_view rest = decoded;
    if (rest.starts_with('/'))
    {
        rest.remove_prefix(1);
    }
    for (;;)
    {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (segment == "..")
        {
            if (!segments.empty())
            {
                segments.pop_back();
            }
        }
        else if (segment != "." && !segment.empty())
        {
            // The engine finds its routes through empty segments too ("/api/auth//login").
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto const& segment : segments)
    {
        out.append("/").append(segment);
    }
    return out.empty() ? std::string("/") : out;
}

Route match_route(std::string_view path)
{
    if (path.empty())
    {
        path = "/";
    }
    // Most paths hold neither an escape, a dot segment nor an empty segment: those are compared as they are.
    bool const plain = path.find('%') == std::string_view::npos && path.find("/.") == std::string_view::npos &&
                       path.find("//") == std::string_view::npos;
    if (plain ? blocked_as_is(path) : blocked_as_is(engine_route_path(path)))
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
    auto& known = memo != nullptr ? *memo : fresh;
    if (known.digest.empty() || known.key != *candidate)
    {
        known.digest = core::sha256_hex(*candidate);
        known.key = std::move(*candidate);
    }
    std::optional<std::string> phone;
    bool save_due = false;
    {
        std::lock_guard lock(state.phone_store.mutex);
        bool const was_unsaved = state.phone_store.value.seen_unsaved;
        phone = match_phone_digest(state.phone_store.value, known.digest, unix_now(state.clock));
        save_due = !was_unsaved && state.phone_store.value.seen_unsaved;
    }
    if (save_due)
    {
        state.record_saver.wake();
    }
    return phone;
}

bool origin_form_target(std::string_view target)
{
    // A fragment is never sent: the engine would drop a "#..." tail and route on what is left, a path
    // the blocked routes were not decided on.
    return target.find('#') == std::string_view::npos;
}

net::awaitable<std::optional<Answer>> route_request(GateState& state, Exchange& exchange)
{
    if (!origin_form_target(exchange.head().target()))
    {
        co_return refuse(Refusal::Target);
    }
    auto const route = match_route(exchange.path());
    switch (route)
    {
    case Route::Blocked:
        co_return refuse(Refusal::Blocked);
    case Route::Health:
        co_return json_answer(http::status::ok, {{"ok", true}, {"paused", current_settings(state.switches).paused}});
    case Route::Pair:
        if (exchange.head().method() != http::verb::post)
        {
            co_return refuse(Refusal::Method);
        }
        if (current_settings(state.switches).paused)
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
    // Read before the checks: a removal or pause after them changes it.
    auto const answer_withdrawals = state.answer_withdrawals.load();
    auto const phone = authenticate_phone(state, exchange.head(), &exchange.key_memo());
    if (!phone)
    {
        co_return refuse(Refusal::Unpaired);
    }
    if (current_settings(state.switches).paused)
    {
        co_return refuse(Refusal::Paused);
    }
    // A paused gate's phones have no standing.
    exchange.key_shown(*phone);
    if (route == Route::Screen)
    {
        co_return co_await screen_route(state, exchange, *phone);
    }
    co_return co_await engine_route(state, exchange, *phone, answer_withdrawals);
}

} // namespace tillgrove::gate
