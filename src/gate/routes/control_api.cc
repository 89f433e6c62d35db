/*
 * Serves the control API under /__tillgrove/control/. A request must carry the control key in
 * x-tillgrove-control; its body is then read as JSON, and its method and path segments pick one
 * entry of ControlRoutes. The handlers read or change gate state: the status listing of switches,
 * pending pairings and phones, a new pairing code, a pairing decision, the settings switches saved
 * to gate.json, and the removal of a phone. Settings changes and removals take effect in memory
 * even when their save fails; the handler reports the save error and leaves the retry to the
 * record saver.
 */
#include "gate/routes/control_api.h"

#include <array>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/header_text.h"
#include "core/json.h"
#include "gate/gate_state.h"
#include "gate/http/exchange.h"
#include "gate/unix_time.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

constexpr std::string_view ControlPrefix = "/__tillgrove/control/";

std::vector<std::string_view> segments_of(std::string_view path)
{
    // Every leading copy of the prefix is stripped, and the rest is split at each slash with empty
    // segments kept. For example, "phones/ab" gives ["phones", "ab"], while "status/" gives
    // ["status", ""], which then matches no route.
    while (path.starts_with(ControlPrefix))
    {
        path.remove_prefix(ControlPrefix.size());
    }
    std::vector<std::string_view> segments;
    for (;;)
    {
        auto const slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
        {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

nlohmann::json status_body(GateState& state)
{
    auto const settings = current_settings(state.switches);
    std::vector<Pending> pending;
    {
        std::lock_guard lock(state.pairing_state.mutex);
        pending = list_pending(state.pairing_state.value);
    }
    auto const phones = list_phones(state.phone_store);

    auto pending_json = nlohmann::json::array();
    for (auto const& p : pending)
    {
        pending_json.push_back({{"id", p.id}, {"name", p.name}, {"requested_at", p.requested_at}});
    }
    auto phones_json = nlohmann::json::array();
    for (auto const& p : phones)
    {
        // last_seen is written as null for a phone that has never been seen.
        phones_json.push_back({{"added_at", p.added_at},
                               {"id", p.id},
                               {"last_seen", p.last_seen ? nlohmann::json(*p.last_seen) : nlohmann::json(nullptr)},
                               {"name", p.name}});
    }
    return {{"keep_awake", settings.keep_awake},
            {"paused", settings.paused},
            {"pending", std::move(pending_json)},
            {"phones", std::move(phones_json)},
            {"signed_out", settings.signed_out}};
}

std::optional<bool> bool_member(nlohmann::json const& body, char const* key)
{
    // A body that is not an object, lacks the key, or holds a non-boolean value gives none, and
    // the caller then leaves that switch as it was.
    if (!body.is_object())
    {
        return std::nullopt;
    }
    auto it = body.find(key);
    if (it == body.end() || !it->is_boolean())
    {
        return std::nullopt;
    }
    return it->get<bool>();
}

// Every switch in the body is applied in memory whatever happens to gate.json; a failed save is then
// reported instead of answering success, and made again by the record saver.
Answer change_settings(GateState& state, nlohmann::json const& body, std::string_view)
{
    std::optional<base::Error> save_error;
    auto note = [&](base::Result<void> saved)
    {
        // Only the first failure is kept, but the remaining switches are still applied and saved.
        if (!saved && !save_error)
        {
            save_error = saved.error();
        }
    };
    if (auto paused = bool_member(body, "paused"))
    {
        note(save_paused(state.switches, state.settings_path, *paused));
        if (*paused)
        {
            // Pausing also withdraws standing answers and drops live connections; both calls get
            // no id here, whereas phone removal passes the phone's id.
            state.answer_withdrawals.fetch_add(1);
            withdraw_standing(state.serving, std::nullopt);
            drop_live_connections(state.live_connections, std::nullopt);
        }
    }
    if (auto signed_out = bool_member(body, "signed_out"))
    {
        note(save_signed_out(state.switches, state.settings_path, *signed_out));
    }
    if (auto keep_awake = bool_member(body, "keep_awake"))
    {
        note(save_keep_awake(state.switches, state.settings_path, *keep_awake));
        std::lock_guard lock(state.keep_awake_holder.mutex);
        set_keep_awake(state.keep_awake_holder.value, *keep_awake);
    }
    if (save_error)
    {
        // One retry request covers every switch whose save failed, and the answer carries the
        // first error's message.
        state.record_saver.retry_later();
        return refuse(Refusal::Save, save_error->message);
    }
    return no_content_answer();
}

Answer remove_phone_route(GateState& state, nlohmann::json const&, std::string_view id)
{
    // The file lock is taken before the phone lock, the order that save_due_phones expects of
    // every other save of phones.json.
    std::lock_guard file(state.phones_file);
    std::lock_guard lock(state.phone_store.mutex);
    auto removed = remove_phone(state.phone_store.value, id);
    // A save error also counts as a removal here, because remove_phone has already taken the phone
    // out of memory; its standing answers are withdrawn in both cases.
    if (!removed || *removed)
    {
        state.answer_withdrawals.fetch_add(1);
        withdraw_standing(state.serving, id);
    }
    if (!removed)
    {
        // The phone is already out of the list, so the user's removal stands: its open bridges must
        // not outlive it just because phones.json could not be written, which the record saver does
        // once it can.
        drop_live_connections(state.live_connections, id);
        state.record_saver.retry_later();
        return refuse(Refusal::Save, removed.error().message);
    }
    if (!*removed)
    {
        return refuse(Refusal::NotFound);
    }
    drop_live_connections(state.live_connections, id);
    return no_content_answer();
}

Answer status_route(GateState& state, nlohmann::json const&, std::string_view)
{
    return json_answer(http::status::ok, status_body(state));
}

Answer new_code_route(GateState& state, nlohmann::json const&, std::string_view)
{
    PairingCode made;
    {
        std::lock_guard lock(state.pairing_state.mutex);
        made = new_pairing_code(state.pairing_state.value, unix_now(state.clock));
    }
    return json_answer(http::status::ok, {{"code", made.code}, {"expires_at", made.expires_at}});
}

Answer decide_pairing_route(GateState& state, nlohmann::json const& body, std::string_view id)
{
    auto const allow = bool_member(body, "allow");
    // allow must be a JSON boolean; a missing body, or the string "true", is refused.
    if (!allow)
    {
        return refuse(Refusal::Allow);
    }
    bool found = false;
    {
        std::lock_guard lock(state.pairing_state.mutex);
        found = decide_pending(state.pairing_state.value, id, *allow);
    }
    return found ? no_content_answer() : refuse(Refusal::NotFound);
}

// A route: its method, the path's first segment and whether an id follows as the second and last.
struct ControlRoute
{
    http::verb method;
    std::string_view name;
    bool takes_id;
    Answer (*run)(GateState& state, nlohmann::json const& body, std::string_view id);
};

constexpr std::array<ControlRoute, 5> ControlRoutes{{
    {http::verb::get, "status", false, status_route},
    {http::verb::post, "code", false, new_code_route},
    {http::verb::post, "pairing", true, decide_pairing_route},
    {http::verb::put, "settings", false, change_settings},
    {http::verb::delete_, "phones", true, remove_phone_route},
}};

} // namespace

bool control_key_matches(std::optional<std::string_view> presented, std::string_view control_key)
{
    // A value that is not plain header text is compared as empty, and an empty control key matches
    // nothing, so an unset key refuses every request.
    auto const value = presented && core::is_plain_header_value(*presented) ? *presented : std::string_view{};
    return !control_key.empty() && core::equal_in_constant_time(value, control_key);
}

net::awaitable<Answer> control_route(GateState& state, Exchange& exchange)
{
    auto const& head = exchange.head();
    if (!control_key_matches(head.find("x-tillgrove-control"), state.control_key))
    {
        co_return refuse(Refusal::Control);
    }
    exchange.key_shown();

    auto const segments = segments_of(exchange.path());

    // Unreadable counts as empty, and anything that is not JSON (empty included) as null. A body past
    // the limit is unreadable: it is not read at all, or only up to the limit.
    base::Result<std::string> text = std::string();
    // Without a Content-Length, the limit is set on the parser, so a longer body makes read_body
    // fail and the body ends up null.
    if (auto length = exchange.parser().content_length(); !length || *length <= ControlBodyLimit)
    {
        exchange.parser().body_limit(ControlBodyLimit);
        text = co_await exchange.read_body();
    }
    nlohmann::json body = nullptr;
    if (text)
    {
        // With duplicate keys the last value wins, so {"paused":false,"paused":true} pauses the
        // gate.
        if (auto parsed = core::parse_json(*text, core::DuplicateKeys::KeepLast))
        {
            body = std::move(*parsed);
        }
    }

    auto const method = head.method();
    for (auto const& route : ControlRoutes)
    {
        // The method, the segment count and the first segment must all agree. DELETE .../phones/x
        // gives ["phones", "x"], two segments, so remove_phone_route receives "x". Any mismatch,
        // including a wrong method, answers NotFound.
        if (method == route.method && segments.size() == (route.takes_id ? 2u : 1u) && segments[0] == route.name)
        {
            co_return route.run(state, body, route.takes_id ? segments[1] : std::string_view{});
        }
    }
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
