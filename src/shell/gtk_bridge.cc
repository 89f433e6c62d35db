// The page's bridge: its calls (the window commands and the shell's plugins) and the events it listens to.
#include <string>
#include <variant>

#include "shell/acl.h"
#include "shell/gtk_shell.h"

namespace tillgrove::shell
{

// Handles each message the page posts to the "tillgrove" handler. The in-flight count goes up
// here, and the lambda handed to PendingReply takes it down again and calls call_answered, so the
// page is not released while an answer is owed. Returning TRUE tells WebKit a reply will come,
// possibly later.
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
    // A message whose content manager is not the current view's comes from a page that has since
    // been replaced, and is refused.
    if (!current || !shell.page_is_local())
    {
        pending->answer(false, "Calls are only accepted from the app's own page.");
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    // With exceptions off, bad or missing text parses to a discarded value instead of throwing,
    // and is refused below.
    json message = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    {
        pending->answer(false, "A call needs a command name.");
        return TRUE;
    }
    // A call without "args" passes a null value on to the handler.
    json args = message.contains("args") ? message["args"] : json();
    shell.handle(message["cmd"].get<std::string>(), std::move(args), pending);
    return TRUE;
}

void GtkShell::handle(std::string const& cmd, json args, Reply const& reply)
{
    // Plugin calls are checked against the access rules for the main window before any are run;
    // all other commands go to the dispatcher.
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
    // dispatch returns false for a command it does not know; known commands answer through the
    // callback, now or later.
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
    auto call = read_plugin_call(cmd, args);
    if (!call)
    {
        reply->answer(false, call.error().message);
        return;
    }
    // The new listener's id is answered before the scripts already due for it are run.
    if (auto* listen = std::get_if<plugin::Listen>(&*call))
    {
        auto const [id, due] = events_.listen(std::move(listen->event), std::move(listen->handler));
        reply->answer(true, std::to_string(id));
        run_scripts(due);
    }
    else if (auto* unlisten = std::get_if<plugin::Unlisten>(&*call))
    {
        events_.unlisten(unlisten->id);
        // "null" is JSON text; the bridge parses it into null for the page.
        reply->answer(true, "null");
    }
    else if (auto* emit = std::get_if<plugin::Emit>(&*call))
    {
        deliver(emit->event, emit->payload);
        reply->answer(true, "null");
    }
    else if (auto* message = std::get_if<plugin::ShowMessage>(&*call))
    {
        show_dialog(
            visible_parent(), message->dialog, [reply](std::string const& label) { reply->answer(true, dump(label)); });
    }
    else if (auto* pick = std::get_if<plugin::PickPath>(&*call))
    {
        pick_path(visible_parent(),
                  pick->options,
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
    }
    else if (auto* url = std::get_if<plugin::OpenUrl>(&*call))
    {
        // A failed open rejects the page's promise with the error's message.
        auto opened = open_url(url->url);
        reply->answer(opened.has_value(), opened ? "null" : opened.error().message);
    }
    else if (auto* reveal = std::get_if<plugin::RevealItem>(&*call))
    {
        // reveal_item runs synchronously here, so the main thread waits for the bus call.
        reveal_item(reveal->path);
        reply->answer(true, "null");
    }
}

void GtkShell::deliver(std::string const& name, std::string const& payload)
{
    if (view_ == nullptr)
    {
        // No page: nobody to tell. A page built later asks for what it shows.
        return;
    }
    // The event store returns one script per listener to be told; those scripts are run below.
    run_scripts(events_.deliver(name, payload));
}

void GtkShell::run_scripts(std::vector<std::string> const& scripts)
{
    for (auto const& script : scripts)
    {
        // Each script is evaluated with no callback, so its result and any error are ignored.
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

} // namespace tillgrove::shell
