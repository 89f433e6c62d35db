/*
 * Turns the page's plugin commands, each a command name plus JSON arguments, into typed
 * `PluginCall` values. A required key that is absent or of the wrong type gives an Invalid error,
 * and an unknown command gives a NotFound error. `PageEvents` holds the page's event listeners and
 * builds the JavaScript that runs a listener's callback. Events sent before any listener was
 * registered are held back and handed to the first listener of their name. Once a listener has
 * been registered, events no listener wants are dropped rather than held, until `forget_listeners`
 * or `clear` is called.
 */
#include "shell/plugin_calls.h"

#include <algorithm>
#include <optional>

#include "shell/acl.h"

namespace tillgrove::shell
{

namespace
{

using json = nlohmann::json;

// With `count` 1, a single string is accepted. Otherwise the value must be an array of exactly
// `count` strings: ["Save","Discard"] with count 2 gives both labels, while ["Save"] gives
// nothing.
std::optional<std::vector<std::string>> labels_of(json const& value, std::size_t count)
{
    if (count == 1 && value.is_string())
    {
        return std::vector<std::string>{value.get<std::string>()};
    }
    if (!value.is_array() || value.size() != count)
    {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (auto const& label : value)
    {
        if (!label.is_string())
        {
            return std::nullopt;
        }
        out.push_back(label.get<std::string>());
    }
    return out;
}

std::optional<std::string> text_arg(json const& args, char const* key)
{
    // `contains` is checked before `operator[]`, because indexing a const json object with a
    // missing key is not allowed.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    {
        return std::nullopt;
    }
    return args[key].get<std::string>();
}

} // namespace

std::string dump(nlohmann::ordered_json const& value)
{
    // An indent of -1 gives compact output on one line. Non-ASCII text stays as UTF-8, and invalid
    // UTF-8 is replaced with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<MessageDialog> parse_message_dialog(json const& args)
{
    if (!args.is_object() || !args.contains("message") || !args["message"].is_string())
    {
        return base::fail(base::ErrorCode::Invalid, "command plugin:dialog|message missing required key message");
    }
    MessageDialog dialog;
    dialog.message = args["message"].get<std::string>();
    dialog.title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>() : "";
    dialog.kind = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "info";
    // When `buttons` is absent, it is treated as "Ok". A comparison with a string literal is true
    // only for a JSON string with equal text.
    json const buttons = args.contains("buttons") ? args["buttons"] : json("Ok");
    if (buttons.is_null() || buttons == "Ok")
    {
        dialog.buttons = {"Ok"};
    }
    else if (buttons == "OkCancel")
    {
        dialog.buttons = {"Ok", "Cancel"};
    }
    else if (buttons == "YesNo")
    {
        dialog.buttons = {"Yes", "No"};
    }
    else if (buttons == "YesNoCancel")
    {
        dialog.buttons = {"Yes", "No", "Cancel"};
    }
    else if (buttons.is_object() && buttons.size() == 1)
    {
        std::string const form = buttons.begin().key();
        json const& value = buttons.begin().value();
        // The single key chooses how many labels are needed. For example,
        // {"OkCancelCustom":["Go","Stop"]} gives count 2 and the buttons Go and Stop. An unknown
        // key gives count 0 and ends in the error below.
        std::size_t const count = form == "OkCustom"            ? 1
                                  : form == "OkCancelCustom"    ? 2
                                  : form == "YesNoCancelCustom" ? 3
                                                                : 0;
        auto labels = count > 0 ? labels_of(value, count) : std::nullopt;
        if (!labels)
        {
            return base::fail(base::ErrorCode::Invalid,
                              "invalid args `buttons` for command message: unknown button form");
        }
        dialog.buttons = std::move(*labels);
    }
    else
    {
        return base::fail(base::ErrorCode::Invalid, "invalid args `buttons` for command message: unknown button form");
    }
    return dialog;
}

base::Result<PluginCall> read_plugin_call(std::string const& cmd, json const& args)
{
    auto missing = [&](char const* key)
    {
        return base::fail(base::ErrorCode::Invalid, "command " + cmd + " missing required key " + key);
    };
    if (cmd == "plugin:event|listen")
    {
        auto event = text_arg(args, "event");
        // The handler must be an unsigned JSON number. It is kept as JSON so that `script` can
        // write it back unchanged. When both keys are wrong, the error names "event".
        if (!event || !args.contains("handler") || !args["handler"].is_number_unsigned())
        {
            return missing(!event ? "event" : "handler");
        }
        return plugin::Listen{*event, args["handler"]};
    }
    if (cmd == "plugin:event|unlisten")
    {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned())
        {
            return missing("eventId");
        }
        return plugin::Unlisten{args["eventId"].get<std::uint64_t>()};
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to")
    {
        auto event = text_arg(args, "event");
        if (!event)
        {
            return missing("event");
        }
        // `value` needs an object, and that is guaranteed because `text_arg` succeeded. A missing
        // payload becomes "null". The payload is serialized once here and later pasted verbatim
        // into each listener's script.
        return plugin::Emit{*event, dump(args.value("payload", json()))};
    }
    if (cmd == "plugin:dialog|message")
    {
        return parse_message_dialog(args).map([](MessageDialog dialog) -> PluginCall
                                              { return plugin::ShowMessage{std::move(dialog)}; });
    }
    if (cmd == "plugin:dialog|open")
    {
        // The options default to an empty object when the arguments are not an object or have no
        // "options" key.
        return plugin::PickPath{args.is_object() ? args.value("options", json::object()) : json::object()};
    }
    if (cmd == "plugin:opener|open_url")
    {
        auto url = text_arg(args, "url");
        if (!url)
        {
            return missing("url");
        }
        if (!opener_scope_allows(*url))
        {
            return base::fail(base::ErrorCode::Invalid, "Not allowed to open url " + *url);
        }
        return plugin::OpenUrl{*url};
    }
    if (cmd == "plugin:opener|reveal_item_in_dir")
    {
        auto path = text_arg(args, "path");
        if (!path)
        {
            return missing("path");
        }
        return plugin::RevealItem{*path};
    }
    // Granted by the permissions but served by nothing in this shell; the interface uses none of them.
    return base::fail(base::ErrorCode::NotFound, "Command " + cmd + " not found");
}

// Ids come from an increasing counter and are not reused, not even after `forget_listeners`.
// Worked example: with held events [a1, b1, a2], listening to "a" partitions them into [b1, a1,
// a2]. That yields scripts for a1 and then a2, and leaves [b1] held.
std::pair<std::uint64_t, std::vector<std::string>> PageEvents::listen(std::string event, json handler)
{
    auto const id = next_id_++;
    auto const& listener = listeners_[id] = Listener{std::move(event), std::move(handler)};
    // From here on, `deliver` stops holding events, even those with no listener.
    listening_ = true;
    // Held events go to the first listener of their name, in the order they were sent.
    auto taken = std::stable_partition(
        held_.begin(), held_.end(), [&](auto const& held) { return held.first != listener.event; });
    std::vector<std::string> due;
    for (auto at = taken; at != held_.end(); ++at)
    {
        due.push_back(script(id, listener, at->first, at->second));
    }
    held_.erase(taken, held_.end());
    return {id, std::move(due)};
}

// An unknown id changes nothing. `listening_` stays set, so unmatched events are still dropped.
void PageEvents::unlisten(std::uint64_t id)
{
    listeners_.erase(id);
}

std::vector<std::string> PageEvents::deliver(std::string const& name, std::string const& payload)
{
    std::vector<std::string> due;
    for (auto const& [id, listener] : listeners_)
    {
        if (listener.event == name)
        {
            due.push_back(script(id, listener, name, payload));
        }
    }
    // Bounded, as a page may never listen to some event: the oldest held one goes first.
    constexpr std::size_t MostHeld = 32;
    // An event is held only when nothing listens to it and no listener has been registered since
    // the last reset.
    if (due.empty() && !listening_)
    {
        // The oldest event is removed before the new one is added, so at most 32 events are ever
        // held.
        if (held_.size() == MostHeld)
        {
            held_.erase(held_.begin());
        }
        held_.emplace_back(name, payload);
    }
    return due;
}

// Held events are kept. Clearing `listening_` makes `deliver` start holding unmatched events
// again.
void PageEvents::forget_listeners()
{
    listeners_.clear();
    listening_ = false;
}

void PageEvents::clear()
{
    forget_listeners();
    held_.clear();
}

// For example, id 3, handler 7, name "saved" and payload {"b":1} give the script
// `window.__TILLGROVE__.runCallback(7, {"event":"saved","id":3,"payload":{"b":1}});`. `dump(name)`
// quotes and escapes the name.
std::string
PageEvents::script(std::uint64_t id, Listener const& listener, std::string const& name, std::string const& payload)
{
    // Written out, so that the payload keeps its keys' order.
    return "window.__TILLGROVE__.runCallback(" + dump(listener.handler) + ", {\"event\":" + dump(name) +
           ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload + "});";
}

} // namespace tillgrove::shell
