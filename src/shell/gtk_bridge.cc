// The page's bridge: its calls (the window commands and the shell's plugins) and the events it listens to.
#include <algorithm>
#include <string>

#include "shell/acl.h"
#include "shell/gtk_shell.h"

namespace tillgrove::shell
{

namespace
{

std::optional<std::string> text_arg(json const& args, char const* key)
{
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    {
        return std::nullopt;
    }
    return args[key].get<std::string>();
}

} // namespace

gboolean
GtkShell::on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
{
    auto& shell = *static_cast<GtkShell*>(self);
    ++shell.calls_in_flight_;
    auto pending = std::make_shared<PendingReply>(reply,
                                                  jsc_value_get_context(value),
                                                  [&shell]
                                                  {
                                                      --shell.calls_in_flight_;
                                                      shell.call_answered();
                                                  });
    // Only the app's own page may call anything at all.
    bool const current = shell.view_ != nullptr && webkit_web_view_get_user_content_manager(shell.view_) == content;
    if (!current || !shell.page_is_local())
    {
        pending->answer(false, "Calls are only accepted from the app's own page.");
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    json message = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    {
        pending->answer(false, "A call needs a command name.");
        return TRUE;
    }
    json args = message.contains("args") ? message["args"] : json();
    shell.handle(message["cmd"].get<std::string>(), std::move(args), pending);
    return TRUE;
}

void GtkShell::handle(std::string const& cmd, json args, Reply reply)
{
    if (cmd.starts_with("plugin:"))
    {
        if (auto refusal = check_plugin_call(cmd, MainWindowLabel, page_is_local()))
        {
            reply->answer(false, *refusal);
            return;
        }
        handle_plugin(cmd, args, reply);
        return;
    }
    bool const known = dispatcher_->dispatch(cmd,
                                             std::move(args),
                                             [reply](core::CommandAnswer answer)
                                             { reply->answer(answer.ok, std::move(answer.text)); });
    if (!known)
    {
        reply->answer(false, "Command " + cmd + " not found");
    }
}

void GtkShell::handle_plugin(std::string const& cmd, json const& args, Reply const& reply)
{
    auto missing = [&](char const* key)
    {
        reply->answer(false, "command " + cmd + " missing required key " + key);
    };
    if (cmd == "plugin:event|listen")
    {
        auto event = text_arg(args, "event");
        if (!event || !args.contains("handler") || !args["handler"].is_number_unsigned())
        {
            return missing(!event ? "event" : "handler");
        }
        auto const id = next_listener_++;
        auto const& listener = listeners_[id] = Listener{*event, args["handler"]};
        listening_ = true;
        reply->answer(true, std::to_string(id));
        // Held events go to the first listener of their name, in the order they were sent.
        auto taken =
            std::stable_partition(held_.begin(), held_.end(), [&](auto const& held) { return held.first != *event; });
        std::vector<std::pair<std::string, std::string>> const due(taken, held_.end());
        held_.erase(taken, held_.end());
        for (auto const& [name, payload] : due)
        {
            run_listener(id, listener, name, payload);
        }
        return;
    }
    if (cmd == "plugin:event|unlisten")
    {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned())
        {
            return missing("eventId");
        }
        listeners_.erase(args["eventId"].get<std::uint64_t>());
        reply->answer(true, "null");
        return;
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to")
    {
        auto event = text_arg(args, "event");
        if (!event)
        {
            return missing("event");
        }
        deliver(*event, dump(args.value("payload", json())));
        reply->answer(true, "null");
        return;
    }
    if (cmd == "plugin:dialog|message")
    {
        auto message = parse_message_dialog(args);
        if (!message)
        {
            reply->answer(false, message.error().message);
            return;
        }
        show_dialog(
            visible_parent(), *message, [reply](std::string const& label) { reply->answer(true, dump(label)); });
        return;
    }
    if (cmd == "plugin:dialog|open")
    {
        pick_path(visible_parent(),
                  args.is_object() ? args.value("options", json::object()) : json::object(),
                  [reply](base::Result<json> answer)
                  {
                      if (answer)
                      {
                          reply->answer(true, dump(*answer));
                      }
                      else
                      {
                          reply->answer(false, answer.error().message);
                      }
                  });
        return;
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
            reply->answer(false, "Not allowed to open url " + *url);
            return;
        }
        auto opened = open_url(*url);
        reply->answer(opened.has_value(), opened ? "null" : opened.error().message);
        return;
    }
    if (cmd == "plugin:opener|reveal_item_in_dir")
    {
        auto path = text_arg(args, "path");
        if (!path)
        {
            return missing("path");
        }
        reveal_item(*path);
        reply->answer(true, "null");
        return;
    }
    // Granted by the permissions but served by nothing in this shell; the interface uses none of them.
    reply->answer(false, "Command " + cmd + " not found");
}

void GtkShell::deliver(std::string const& name, std::string const& payload)
{
    if (view_ == nullptr)
    {
        // No page: nobody to tell. A page built later asks for what it shows.
        return;
    }
    bool taken = false;
    for (auto const& [id, listener] : listeners_)
    {
        if (listener.event == name)
        {
            run_listener(id, listener, name, payload);
            taken = true;
        }
    }
    // Bounded, as a page may never listen to some event: the oldest held one goes first.
    constexpr std::size_t MostHeld = 32;
    if (!taken && !listening_)
    {
        if (held_.size() == MostHeld)
        {
            held_.erase(held_.begin());
        }
        held_.emplace_back(name, payload);
    }
}

void GtkShell::run_listener(std::uint64_t id,
                            Listener const& listener,
                            std::string const& name,
                            std::string const& payload)
{
    // Written out, so that the payload keeps its keys' order.
    std::string script = "window.__TILLGROVE__.runCallback(" + dump(listener.handler) + ", {\"event\":" + dump(name) +
                         ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload + "});";
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace tillgrove::shell
