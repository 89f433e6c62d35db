// The window's page: the web view with its content manager and web context, built when the window
// shows and released once it has stayed hidden.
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
    events_.clear();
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

} // namespace tillgrove::shell
