// The app's own scheme, which serves the embedded interface, and what the page may load or open.
#include <string>

#include "shell/acl.h"
#include "shell/gtk_shell.h"

namespace tillgrove::shell
{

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

} // namespace tillgrove::shell
