// The window shell on GTK 3 and WebKitGTK, inside the module that only the window role loads: the window
// "main" and its page, the embedded interface under its own scheme, the page's bridge, events, the
// shell's plugins (dialogs, opener) and the tray. The class's parts live in gtk_shell.cc (the
// application's life), gtk_page.cc (the window and its web view), gtk_bridge.cc (the page's calls and
// events) and gtk_scheme.cc (the app's scheme and what the page may load).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/config.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/native.h"
#include "shell/plugin_calls.h"
#ifdef TG_AUTOMATION
#include "shell/start_marks.h"
#endif
#include "shell/tray.h"
#include "shell/web_assets.h"

namespace tillgrove::shell
{

using json = nlohmann::json;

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
        on_main([this, code] { end(code); });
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

    void tell(std::string const& title, std::string const& text, std::function<void()> closed) override
    {
        on_main(
            [this, title, text, closed = std::move(closed)]
            {
                show_dialog(visible_parent(),
                            MessageDialog{title, text, "info", {"OK"}},
                            [closed](std::string const&) { closed(); });
            });
    }

    bool tray_shown() const override
    {
        return tray_shown_.load();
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
        return core::UpdaterSettings{updater_endpoint(updater, "linux", start_.machine, context_->config.version),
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

    // Closing only hides the window: the window application goes on watching for pairing requests and
    // keeping the services up. Without a tray the page offers its own quit (TrayShownEvent), and a
    // start from the launcher or a pairing request shows the window again.
    void close_requested()
    {
        hide_window();
    }

    // Ends the main loop with `code`, taking the windows and the tray off the screen first: the process
    // may need a moment to end once its loop has.
    void end(int code);
    // Makes the window "main" (hidden) with its signals.
    void make_window();
    // The window "main" was destroyed by another client (`xdotool windowclose`): the application ends.
    void window_destroyed();

    void tray_host_changed(bool present)
    {
        tray_shown_.store(present);
        deliver(TrayShownEvent, present ? "true" : "false");
    }

    // Shows the window "main" and gives it the focus, building its page first when it was released. A
    // page built for it paints off screen first: the window shows once it has painted, or after a time
    // limit when it does not.
    void present();
    // Moves the page into the window and shows it.
    void show_window();
    // The page has painted its first frame at `painted` (Unix ms).
    void page_painted(double painted);
    // Hides the window "main"; its page goes once it has stayed hidden for a while.
    void hide_window();
    // The page (web view, content manager and web context) made and loaded off screen, where it paints
    // before it moves into the window.
    void build_page();
    // A new content manager, owned by the caller.
    WebKitUserContentManager* make_page_content();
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
            shell.events_.forget_listeners();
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
    // Prints the start's line once the first page has painted and the window has mapped, and the
    // time from a show request to the window mapped with the page built for it.
    void report_start();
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

    void handle(std::string const& cmd, json args, Reply const& reply);
    void handle_plugin(std::string const& cmd, json const& args, Reply const& reply);
    // `payload`: the payload's JSON text. An event sent before the page listens to anything (a page
    // built to show the window listens only once it has started) is held for its first listener.
    void deliver(std::string const& name, std::string const& payload);
    void run_scripts(std::vector<std::string> const& scripts);

    ShellStart start_;
    bool automation_ = false;
#ifdef TG_AUTOMATION
    bool report_start_ = false;
    bool start_reported_ = false;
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
    // Where a page paints before its window shows: a page in an unmapped window does not paint at all.
    GtkWidget* painting_ = nullptr;
    bool page_painted_ = false;
    // The time limit for a page that does not paint.
    guint show_timer_ = 0;
    bool wanted_visible_ = true;
    bool quit_before_loop_ = false;
    int exit_code_ = 0;
    PageEvents events_;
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
    // The watch's answer, for any thread.
    std::atomic<bool> tray_shown_{false};
};

} // namespace tillgrove::shell
