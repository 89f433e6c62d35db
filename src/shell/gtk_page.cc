// The window's page: the web view with its content manager and web context, built when the window
// shows (it paints off screen, and the window shows once it has painted) and released once it has
// stayed hidden.
#include <cstdio>
#include <string>

#include "core/app_info.h"
#include "shell/bridge_script.h"
#include "shell/gtk_shell.h"
#include "shell/page_memory.h"

namespace tillgrove::shell
{

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tillgrove");
    webkit_application_info_set_version(info, core::AppVersionMajor, core::AppVersionMinor, core::AppVersionPatch);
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
void GtkShell::report_start()
{
    if (!report_start_)
    {
        return;
    }
    if (pages_built_ == 1 && !start_reported_ && marks_.noted("first paint") && marks_.noted("window mapped"))
    {
        start_reported_ = true;
        std::printf("%s\n", marks_.line().c_str());
        std::fflush(stdout);
    }
    else if (pages_built_ > 1 && show_requested_ > 0 && gtk_widget_get_mapped(window_))
    {
        double const now = static_cast<double>(g_get_real_time()) / 1000.0;
        std::printf("%s %.0f\n", ShownAgainReport, now - show_requested_);
        std::fflush(stdout);
        show_requested_ = 0;
    }
}
#endif

void GtkShell::page_painted([[maybe_unused]] double painted)
{
    page_painted_ = true;
#ifdef TG_AUTOMATION
    if (report_start_)
    {
        if (pages_built_ == 1)
        {
            marks_.mark("first paint", painted);
            report_start();
        }
        else
        {
            std::printf("%s %.0f\n", PaintedAgainReport, painted - show_requested_);
            std::fflush(stdout);
        }
    }
#endif
    if (wanted_visible_ && show_timer_ != 0)
    {
        show_window();
    }
}

void GtkShell::present()
{
    if (window_ == nullptr)
    {
        return;
    }
    g_clear_handle_id(&release_timer_, g_source_remove);
    release_due_ = false;
    wanted_visible_ = true;
    if (view_ == nullptr)
    {
#ifdef TG_AUTOMATION
        show_requested_ = static_cast<double>(g_get_real_time()) / 1000.0;
#endif
        build_page();
    }
    if (page_painted_ || gtk_widget_get_parent(GTK_WIDGET(view_)) == window_)
    {
        show_window();
        return;
    }
    if (show_timer_ == 0)
    {
        // Long enough for a page on a busy machine (3-7 s after the set-up at a load of 40-45 on 8
        // cores); a page that never paints still shows its window.
        constexpr guint PaintWaitMs = 15000;
        show_timer_ = g_timeout_add(
            PaintWaitMs,
            +[](gpointer self) -> gboolean
            {
                auto& shell = *static_cast<GtkShell*>(self);
                shell.show_window();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void GtkShell::show_window()
{
    g_clear_handle_id(&show_timer_, g_source_remove);
    if (view_ != nullptr && gtk_widget_get_parent(GTK_WIDGET(view_)) == painting_)
    {
        // The page keeps what it painted across the move, so the window's first frame shows it.
        GtkWidget* view = GTK_WIDGET(g_object_ref(view_));
        gtk_container_remove(GTK_CONTAINER(painting_), view);
        gtk_widget_hide(painting_);
        gtk_container_add(GTK_CONTAINER(window_), view);
        g_object_unref(view);
    }
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    note("window shown");
}

void GtkShell::hide_window()
{
    wanted_visible_ = false;
    g_clear_handle_id(&show_timer_, g_source_remove);
    if (window_ != nullptr)
    {
        gtk_widget_hide(window_);
    }
    if (view_ != nullptr && release_timer_ == 0 && !release_due_)
    {
        arm_release_timer();
    }
}

void GtkShell::window_destroyed()
{
    // Destroying the window asks the application to end: it ends as at a Quit, and nothing shows the
    // window again meanwhile. (A window made again after GTK disposed of the destroyed one could stay
    // unpainted on a loaded machine.) Requests GTK still makes for the gone X windows fail into the
    // shell's own trap.
    window_ = nullptr;
    wanted_visible_ = false;
    g_clear_handle_id(&show_timer_, g_source_remove);
    end(0);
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

// The page's scripts and message handlers: the bridge, the kept state, and the first paint's report.
WebKitUserContentManager* GtkShell::make_page_content()
{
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
    WebKitUserScript* painted = webkit_user_script_new(PaintedScript,
                                                       WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                       nullptr,
                                                       nullptr);
    webkit_user_content_manager_add_script(content, painted);
    webkit_user_script_unref(painted);
    webkit_user_content_manager_register_script_message_handler(content, PaintedHandler);
    g_signal_connect(content,
                     (std::string("script-message-received::") + PaintedHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self)
                                {
                                    auto& shell = *static_cast<GtkShell*>(self);
                                    JSCValue* value = webkit_javascript_result_get_js_value(result);
                                    bool const current =
                                        shell.view_ != nullptr &&
                                        webkit_web_view_get_user_content_manager(shell.view_) == manager;
                                    if (current && !shell.page_painted_ && jsc_value_is_number(value))
                                    {
                                        shell.page_painted(jsc_value_to_double(value));
                                    }
                                }),
                     this);
    return content;
}

void GtkShell::build_page()
{
    ++pages_built_;
    page_painted_ = false;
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

    WebKitUserContentManager* content = make_page_content();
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
    if (painting_ == nullptr)
    {
        painting_ = gtk_offscreen_window_new();
    }
    // The page is laid out at the window's size, so that it paints no other frame once moved in.
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_widget_set_size_request(painting_, width, height);
    gtk_container_add(GTK_CONTAINER(painting_), GTK_WIDGET(view_));
    gtk_widget_show_all(painting_);
    webkit_web_view_load_uri(view_, (std::string(AppOrigin) + context_->config.window.page).c_str());
}

void GtkShell::release_page()
{
    g_clear_handle_id(&release_timer_, g_source_remove);
    release_due_ = false;
    if (view_ == nullptr)
    {
        return;
    }
    events_.clear();
    // Destroying the view ends its web process; the window keeps no child.
    GtkWidget* view = GTK_WIDGET(view_);
    view_ = nullptr;
    gtk_widget_destroy(view);
    gtk_widget_hide(painting_);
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

} // namespace tillgrove::shell
