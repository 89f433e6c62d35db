// The window shell on GTK 3 and WebKitGTK: the window "main", the embedded interface under its own
// scheme, the page's bridge, events, the shell's plugins (dialogs, opener) and the tray. Built into the
// module that only the window role loads.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/acl.h"
#include "shell/bridge_script.h"
#include "shell/config.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/native.h"
#include "shell/page_memory.h"
#ifdef TG_AUTOMATION
#include "shell/start_marks.h"
#endif
#include "shell/tray.h"
#include "shell/web_assets.h"
#include "shell/window_icons.h"

namespace tillgrove::shell
{

namespace
{

using json = nlohmann::json;

// Answers that may carry paths or system texts: invalid UTF-8 is replaced instead of throwing. Keys keep
// the order they were given in.
std::string dump(nlohmann::ordered_json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The program's icon for every window it opens (and for the window list and task switcher). A size
// that does not decode is left out; with none the window manager's default icon stays.
void set_default_window_icons()
{
    struct Image
    {
        char const* bytes;
        std::size_t size;
    };
    Image const images[] = {
        {WindowIcon16Bytes, WindowIcon16Size},
        {WindowIcon32Bytes, WindowIcon32Size},
        {WindowIcon48Bytes, WindowIcon48Size},
        {WindowIcon64Bytes, WindowIcon64Size},
        {WindowIcon128Bytes, WindowIcon128Size},
        {WindowIcon256Bytes, WindowIcon256Size},
    };
    GList* icons = nullptr;
    for (auto const& image : images)
    {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(image.bytes, static_cast<gssize>(image.size), nullptr);
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))
        {
            icons = g_list_append(icons, icon);
        }
        g_object_unref(stream);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

// One page call waiting for its answer. Exactly one answer reaches the page: the first one given, or
// a fixed error when the call is dropped unanswered. Answers are delivered on the main thread, and
// `delivered` runs there right after.
class PendingReply
{
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::function<void()> delivered)
        : reply_(webkit_script_message_reply_ref(reply))
        , context_(JSC_CONTEXT(g_object_ref(context)))
        , delivered_(std::move(delivered))
    {
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
    ~PendingReply() { answer(false, "The command ended without an answer."); }

    void answer(bool ok, std::string text)
    {
        if (answered_.exchange(true))
        {
            return;
        }
        auto* reply = reply_;
        auto* context = context_;
        on_main(
            [reply, context, ok, text = std::move(text), delivered = std::move(delivered_)]
            {
                if (ok)
                {
                    JSCValue* value = jsc_value_new_string(context, text.c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                }
                else
                {
                    webkit_script_message_reply_return_error_message(reply, text.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
                delivered();
            });
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::function<void()> delivered_;
    std::atomic<bool> answered_{false};
};

using Reply = std::shared_ptr<PendingReply>;

struct Listener
{
    std::string event;
    json handler;
};

class GtkShell final : public NativeShell
{
  public:
    explicit GtkShell(ShellStart start)
        : start_(std::move(start))
    {
        for (auto const& arg : start_.args)
        {
            automation_ = automation_ || arg == "--automation";
#ifdef TG_AUTOMATION
            report_start_ = report_start_ || arg == ReportStartSwitch;
#endif
        }
#ifndef TG_AUTOMATION
        automation_ = false;
#endif
        note("module");
    }

    base::Result<void> build_context() override
    {
        auto context = generate_app_context(web_assets());
        if (!context)
        {
            return tl::unexpected(context.error());
        }
        context_ = std::move(*context);
        return {};
    }

    base::Result<int> run(core::Dispatcher& dispatcher, std::function<base::Result<void>()> setup) override;

    void show_main() override
    {
        on_main([this] { present(); });
    }

    void hide_main() override
    {
        on_main([this] { hide_window(); });
    }

    void request_attention() override
    {
        on_main(
            [this]
            {
                if (window_ != nullptr && !gtk_window_is_active(GTK_WINDOW(window_)))
                {
                    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
                }
            });
    }

    void exit(int code) override
    {
        on_main(
            [this, code]
            {
                exit_code_ = code;
                if (gtk_main_level() > 0)
                {
                    gtk_main_quit();
                }
                else
                {
                    quit_before_loop_ = true;
                }
            });
    }

    base::Result<void> open_url(std::string const& url) override
    {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        {
            std::string text = error != nullptr ? error->message : "The link could not be opened.";
            g_clear_error(&error);
            return base::fail(text);
        }
        return {};
    }

    void reveal_item(std::filesystem::path const& file) override
    {
        shell::reveal_item(file);
    }

    void show_message(std::string const& title, std::string const& text) override
    {
        on_main([this, title, text] { shell::show_message(visible_parent(), title, text); });
    }

    void ask(std::string const& title,
             std::string const& text,
             std::string const& ok_label,
             std::string const& cancel_label,
             std::function<void(bool)> done) override
    {
        on_main(
            [=, this]
            {
                auto buttons = std::vector<std::string>{ok_label, cancel_label};
                show_dialog(visible_parent(),
                            MessageDialog{title, text, "info", buttons},
                            [ok_label, done](std::string const& label) { done(label == ok_label); });
            });
    }

    base::Result<void> create_tray(core::TrayLevel level,
                                   std::string const& tooltip,
                                   std::vector<core::TrayMenuItem> const& menu,
                                   core::TrayHandler handler) override
    {
        if (!on_main_thread())
        {
            return base::fail("The tray can only be made on the main thread.");
        }
        return tray_.create(start_.icon_dir, level, tooltip, menu, std::move(handler));
    }

    void set_tray_menu(std::vector<core::TrayMenuItem> const& menu) override
    {
        on_main([this, menu] { tray_.set_menu(menu); });
    }

    void set_tray_level(core::TrayLevel level) override
    {
        on_main([this, level] { tray_.set_level(level); });
    }

    void set_tray_tooltip(std::string const& tooltip) override
    {
        on_main([this, tooltip] { tray_.set_tooltip(tooltip); });
    }

    std::optional<core::UpdaterSettings> updater_settings() const override
    {
        if (!context_)
        {
            return std::nullopt;
        }
        auto const& updater = context_->config.plugins["updater"];
        struct utsname machine
        {
        };
        uname(&machine);
        return core::UpdaterSettings{updater_endpoint(updater, "linux", machine.machine, context_->config.version),
                                     context_->config.version,
                                     updater["pubkey"].get<std::string>()};
    }

    void emit(std::string_view name, nlohmann::ordered_json const& payload) override
    {
        on_main([this, name = std::string(name), text = dump(payload)] { deliver(name, text); });
    }

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<GtkShell*>(self)->close_requested();
        return TRUE;
    }

    // What closing the window does. With no tray to bring a hidden window back, closing it ends the window
    // application, so nothing runs that the user can't see or end; the background services keep running.
    // With a tray the window is never destroyed: a close request hides it.
    void close_requested()
    {
        if (!tray_host_.present())
        {
            exit(0);
            return;
        }
        hide_window();
    }

    // Shows the window "main" and gives it the focus, building its page first when it was released.
    void present();
    // Hides the window "main"; its page goes once it has stayed hidden for a while.
    void hide_window();
    // The page (web view, content manager and web context) made and loaded into the window.
    void build_page();
    // The page and its web process gone at once; events not delivered yet are dropped with it.
    void release_page();
    // Releases the page when the window is still hidden and no call of the page waits for its answer.
    void release_page_when_idle();
    // Counts the page's release down again.
    void arm_release_timer();
    // Keeps `text`, the page's own record of its view, for the page built next.
    void keep_view(std::string_view text);
    void call_answered()
    {
        // The page gets its time to act on the last answer (its next calls) before it goes.
        if (release_due_ && calls_in_flight_ == 0)
        {
            release_due_ = false;
            arm_release_timer();
        }
    }

    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer)
    {
        gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
        return FALSE;
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr;
    }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
    {
        auto& shell = *static_cast<GtkShell*>(self);
        if (view != shell.view_)
        {
            return;
        }
        // A new document gets new callback ids: the old listeners are stale.
        if (event == WEBKIT_LOAD_COMMITTED)
        {
            shell.listeners_.clear();
            shell.listening_ = false;
            shell.note("page committed");
        }
        else if (event == WEBKIT_LOAD_FINISHED)
        {
            shell.note("page loaded");
        }
    }
    static gboolean
    on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    // Notes a step of the start for --report-start; nothing in release builds.
    void note([[maybe_unused]] char const* step)
    {
#ifdef TG_AUTOMATION
        if (report_start_)
        {
            marks_.mark(step);
        }
#endif
    }
#ifdef TG_AUTOMATION
    void report_start(WebKitUserContentManager* content);
#endif

    GtkWindow* visible_parent() const
    {
        return window_ != nullptr && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    }

    bool page_is_local() const
    {
        if (view_ == nullptr)
        {
            return false;
        }
        char const* uri = webkit_web_view_get_uri(view_);
        return uri != nullptr && std::string_view(uri).starts_with(AppOrigin);
    }

    void handle(std::string const& cmd, json args, Reply reply);
    void handle_plugin(std::string const& cmd, json const& args, Reply const& reply);
    // `payload`: the payload's JSON text. An event sent before the page listens to anything (a page
    // built to show the window listens only once it has started) is held for the first listener of
    // its name; later ones reach the listeners there are.
    void deliver(std::string const& name, std::string const& payload);
    void run_listener(std::uint64_t id, Listener const& listener, std::string const& name, std::string const& payload);

    ShellStart start_;
    bool automation_ = false;
#ifdef TG_AUTOMATION
    bool report_start_ = false;
    StartMarks marks_;
    // When the window was last asked to show with its page released (Unix ms).
    double show_requested_ = 0;
#endif
    std::optional<AppContext> context_;
    core::Dispatcher* dispatcher_ = nullptr;
    GtkWidget* window_ = nullptr;
    // The page: none while the window is hidden and its page released. Main thread only, as is
    // everything below.
    WebKitWebView* view_ = nullptr;
    // The web context of the page. Under automation it outlives the pages, as the driver's session
    // belongs to it.
    WebKitWebContext* web_ = nullptr;
    bool wanted_visible_ = true;
    bool quit_before_loop_ = false;
    int exit_code_ = 0;
    // Page listeners by event id.
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_ = 1;
    // Events sent before the page listened to anything: (name, payload text), oldest first; and
    // whether the page has listened yet.
    std::vector<std::pair<std::string, std::string>> held_;
    bool listening_ = false;
    // The page's calls whose answers have not reached it yet; the page stays while there are any.
    int calls_in_flight_ = 0;
    // The pending release of a hidden window's page, and whether its time has come.
    guint release_timer_ = 0;
    bool release_due_ = false;
    int pages_built_ = 0;
    // The wait for a released page's processes to end.
    guint trim_timer_ = 0;
    int trim_waits_ = 0;
    // The view the last released page kept (a JSON object's text), or nothing.
    std::string kept_;
    Tray tray_;
    TrayHostWatch tray_host_;
};

void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer self)
{
    auto& shell = *static_cast<GtkShell*>(self);
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto resolved = resolve_asset(shell.context_->assets, path != nullptr ? path : "/");
    if (!resolved)
    {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = asset_bytes(*resolved->file);
    if (!bytes)
    {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "bytes", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string const type(resolved->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean
GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string const uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(AppOrigin))
    {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing but the app's own pages ever loads here. A link the user clicked with an allowed scheme
    // goes to the desktop's handler instead; anything else (a drop, a script) is dropped.
    bool const clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (clicked && webkit_navigation_action_is_user_gesture(action) && opener_scope_allows(uri))
    {
        // The link stays unopened when the desktop has no handler; the page goes on as it was.
        (void)static_cast<GtkShell*>(self)->open_url(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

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

std::optional<std::string> text_arg(json const& args, char const* key)
{
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    {
        return std::nullopt;
    }
    return args[key].get<std::string>();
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

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tillgrove");
    webkit_application_info_set_version(info, 0, 2, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session,
                     "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView*
                                {
                                    auto& shell = *static_cast<GtkShell*>(data);
                                    if (shell.view_ == nullptr)
                                    {
                                        shell.build_page();
                                    }
                                    return shell.view_;
                                }),
                     self);
}

#ifdef TG_AUTOMATION
void GtkShell::report_start(WebKitUserContentManager* content)
{
    WebKitUserScript* script = webkit_user_script_new(FirstPaintScript,
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr,
                                                      nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, FirstPaintHandler);
    g_signal_connect(content,
                     (std::string("script-message-received::") + FirstPaintHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
                                {
                                    auto& shell = *static_cast<GtkShell*>(self);
                                    JSCValue* value = webkit_javascript_result_get_js_value(result);
                                    if (!jsc_value_is_number(value))
                                    {
                                        return;
                                    }
                                    double const painted = jsc_value_to_double(value);
                                    if (shell.pages_built_ == 1)
                                    {
                                        shell.marks_.mark("first paint", painted);
                                        std::printf("%s\n", shell.marks_.line().c_str());
                                    }
                                    else
                                    {
                                        std::printf("%s %.0f\n", PaintedAgainReport, painted - shell.show_requested_);
                                    }
                                    std::fflush(stdout);
                                }),
                     this);
}
#endif

void GtkShell::present()
{
    if (window_ == nullptr)
    {
        return;
    }
    if (release_timer_ != 0)
    {
        g_source_remove(release_timer_);
        release_timer_ = 0;
    }
    release_due_ = false;
    wanted_visible_ = true;
    if (view_ == nullptr)
    {
#ifdef TG_AUTOMATION
        show_requested_ = static_cast<double>(g_get_real_time()) / 1000.0;
#endif
        build_page();
    }
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::hide_window()
{
    wanted_visible_ = false;
    if (window_ != nullptr)
    {
        gtk_widget_hide(window_);
    }
    if (view_ != nullptr && release_timer_ == 0 && !release_due_)
    {
        arm_release_timer();
    }
}

void GtkShell::arm_release_timer()
{
    // A window closed and opened again at once keeps its page.
    constexpr guint PageKeptHiddenSeconds = 5;
    release_timer_ = g_timeout_add_seconds(
        PageKeptHiddenSeconds,
        +[](gpointer self) -> gboolean
        {
            auto& shell = *static_cast<GtkShell*>(self);
            shell.release_timer_ = 0;
            shell.release_due_ = true;
            shell.release_page_when_idle();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::release_page_when_idle()
{
    // A call still waiting (a dialog, an install) keeps the page that is to get its answer.
    if (!release_due_ || wanted_visible_ || calls_in_flight_ != 0 || view_ == nullptr)
    {
        return;
    }
    // What the page keeps of its view goes to the page built next; then the page goes, unless the
    // window was shown or a call made meanwhile.
    constexpr char const* ReadKept = "JSON.stringify(window.__TILLGROVE_KEPT__ ?? null)";
    webkit_web_view_evaluate_javascript(
        view_,
        ReadKept,
        -1,
        nullptr,
        nullptr,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self)
        {
            auto& shell = *static_cast<GtkShell*>(self);
            auto* view = WEBKIT_WEB_VIEW(source);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
            if (value != nullptr)
            {
                if (jsc_value_is_string(value))
                {
                    char* text = jsc_value_to_string(value);
                    shell.keep_view(text);
                    g_free(text);
                }
                g_object_unref(value);
            }
            if (view == shell.view_ && shell.release_due_ && !shell.wanted_visible_ && shell.calls_in_flight_ == 0)
            {
                shell.release_page();
            }
        },
        this);
}

void GtkShell::keep_view(std::string_view text)
{
    // Only a JSON object of reasonable size is kept, written anew: it becomes a script of the next page.
    constexpr std::size_t MostKept = 64 * 1024;
    auto kept = json::parse(text, nullptr, false);
    if (text.size() <= MostKept && !kept.is_discarded() && kept.is_object())
    {
        kept_ = kept.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

void GtkShell::build_page()
{
    ++pages_built_;
    if (web_ == nullptr)
    {
        // Nothing the page does is kept: it has no storage of its own.
        web_ = webkit_web_context_new_ephemeral();
        // One local page: no cache of other pages or resources is worth its memory.
        webkit_web_context_set_cache_model(web_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(web_, AppScheme, &GtkShell::serve_asset, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
        webkit_security_manager_register_uri_scheme_as_secure(security, AppScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, AppScheme);
        if (automation_)
        {
            webkit_web_context_set_automation_allowed(web_, TRUE);
            g_signal_connect(web_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(BridgeScript,
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr,
                                                      nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tillgrove", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tillgrove", G_CALLBACK(&GtkShell::on_message), this);
    if (!kept_.empty())
    {
        auto const restore = "window.__TILLGROVE_KEPT__ = " + kept_ + ";";
        WebKitUserScript* kept = webkit_user_script_new(restore.c_str(),
                                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                        nullptr,
                                                        nullptr);
        webkit_user_content_manager_add_script(content, kept);
        webkit_user_script_unref(kept);
    }
#ifdef TG_AUTOMATION
    if (report_start_)
    {
        report_start(content);
    }
#endif

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                         "web-context",
                                         web_,
                                         "user-content-manager",
                                         content,
                                         "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    // Files or links dropped on the window are ignored.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, (std::string(AppOrigin) + context_->config.window.page).c_str());
}

void GtkShell::release_page()
{
    if (release_timer_ != 0)
    {
        g_source_remove(release_timer_);
        release_timer_ = 0;
    }
    release_due_ = false;
    if (view_ == nullptr)
    {
        return;
    }
    listeners_.clear();
    held_.clear();
    listening_ = false;
    // Destroying the view ends its web process; the window keeps no child.
    GtkWidget* view = GTK_WIDGET(view_);
    view_ = nullptr;
    gtk_widget_destroy(view);
    // Its context goes too, and with it the network process; a driver's session lives in it, so under
    // automation it stays for the next page.
    if (!automation_)
    {
        g_object_unref(web_);
        web_ = nullptr;
    }
    // What only the page used goes back to the system once its processes, which map the same
    // libraries, have ended (or after 10 s: a kept context keeps its network process); a page built
    // meanwhile keeps it all.
    trim_waits_ = 40;
    if (trim_timer_ == 0)
    {
        trim_timer_ = g_timeout_add(
            250,
            +[](gpointer self) -> gboolean
            {
                auto& shell = *static_cast<GtkShell*>(self);
                if (shell.view_ == nullptr && --shell.trim_waits_ > 0 && page_processes_running())
                {
                    return G_SOURCE_CONTINUE;
                }
                if (shell.view_ == nullptr)
                {
                    return_page_memory();
                }
                shell.trim_timer_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

base::Result<int> GtkShell::run(core::Dispatcher& dispatcher, std::function<base::Result<void>()> setup)
{
    // The program's own start (state, platform client, context, runtime) is done by now.
    note("own set-up");
    main_thread_id() = std::this_thread::get_id();
    dispatcher_ = &dispatcher;
    if (!context_)
    {
        return base::fail("the application context was not built");
    }
    if (!gtk_init_check(nullptr, nullptr))
    {
        char const* display = std::getenv("DISPLAY");
        return base::fail(std::string("cannot open display: ") + (display != nullptr ? display : ""));
    }
    note("display");
    if (!claim_single_instance([this] { show_main(); }))
    {
        // A start from the launcher is done here: the desktop stops showing it as starting.
        gdk_notify_startup_complete();
        return 0;
    }
    note("bus");
    tray_host_.start();

    auto const& config = context_->config.window;
    set_default_window_icons();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), nullptr);
#ifdef TG_AUTOMATION
    g_signal_connect(window_,
                     "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean
                                {
                                    static_cast<GtkShell*>(self)->note("window mapped");
                                    return FALSE;
                                }),
                     this);
#endif
    build_page();
    note("page requested");

    if (auto done = setup(); !done)
    {
        return tl::unexpected(done.error());
    }
    note("set up");
    // Shown only now, so a start that the setup hides never flashes the window.
    if (wanted_visible_)
    {
        gtk_widget_show_all(window_);
    }
    else
    {
        // Started hidden in the tray: no page until the window is shown.
        release_page();
    }
    note("window shown");
    if (!quit_before_loop_)
    {
        gtk_main();
    }
    return exit_code_;
}

} // namespace

} // namespace tillgrove::shell

extern "C" __attribute__((visibility("default"))) tillgrove::shell::NativeShell*
tillgrove_create_shell(tillgrove::shell::ShellStart const& start, std::string& error)
{
    try
    {
        return new tillgrove::shell::GtkShell(start);
    }
    catch (std::exception const& e)
    {
        error = e.what();
        return nullptr;
    }
}
