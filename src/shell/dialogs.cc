/*
 * GTK and session-bus glue behind the shell's message dialogs, open dialog, file-manager reveal
 * and single-instance claim. The two dialogs never block: each puts the caller's callback in a
 * small heap state, hands it to the dialog's "response" signal, and calls it from there before
 * releasing the dialog. reveal_item and claim_single_instance instead make synchronous bus calls
 * with timeouts. claim_single_instance registers this process's Show/Quit object before it asks
 * for the well-known name, so the object can already answer by the time the name is owned and
 * another start calls it.
 */
#include "shell/dialogs.h"

#include <memory>
#include <string_view>

#include "platform/window_instance.h"

namespace tillgrove::shell
{

namespace
{

using json = nlohmann::json;

// Holds its own copy of the labels, so the response handler can map a button index back to a label
// after the caller's MessageDialog is gone. It is owned by the signal connection and deleted by
// that connection's destroy notifier.
struct DialogState
{
    std::vector<std::string> buttons;
    std::function<void(std::string const&)> done;
};

} // namespace

void show_dialog(GtkWindow* parent, MessageDialog const& dialog, std::function<void(std::string const&)> done)
{
    // Any kind other than "warning" or "error" is shown as information.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (dialog.kind == "warning")
    {
        type = GTK_MESSAGE_WARNING;
    }
    else if (dialog.kind == "error")
    {
        type = GTK_MESSAGE_ERROR;
    }
    // Over the window a dialog is modal: the window takes no click or key until it is answered, so a
    // second click can't ask the same question twice. Without a shown window (the tray's dialogs) it
    // holds nothing else back.
    auto const flags = parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                                         : GTK_DIALOG_DESTROY_WITH_PARENT;
    // The message goes through "%s", so a percent sign in it is printed as-is and never read as a
    // format. Buttons are added one by one below, hence GTK_BUTTONS_NONE.
    GtkWidget* widget = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
    {
        // Each button's response id is its index, which the handler turns back into a label:
        // buttons {"Delete", "Cancel"} answer 0 and 1.
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    }
    // A warning asks before something that can't be undone (start over, uninstall): Return and the
    // first focus go to the last button, the one that changes nothing, so a stray key press never
    // confirms it. Other dialogs take Return as their first button.
    bool const careful = dialog.kind == "warning" && dialog.buttons.size() > 1;
    // For example, a warning with {"Start over", "Keep"} prefers response 1 ("Keep"), while an
    // info dialog with {"OK"} and a warning with a single button both prefer 0.
    gint const preferred = careful ? static_cast<gint>(dialog.buttons.size() - 1) : 0;
    gtk_dialog_set_default_response(GTK_DIALOG(widget), preferred);
    // There is no widget for the response when the dialog has no buttons, so focus is then left
    // alone.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), preferred); button != nullptr)
    {
        gtk_widget_grab_focus(button);
    }
    // The state lives until the signal is disconnected, which happens when the widget is destroyed
    // in the handler below.
    auto* state = new DialogState{dialog.buttons, std::move(done)};
    g_signal_connect_data(
        widget,
        "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data)
                   {
                       // GTK reports closing with a negative response id (for example, a delete
                       // event), which falls outside the index range and so maps to the last
                       // button.
                       auto* held = static_cast<DialogState*>(data);
                       // Closing the dialog (Escape, the frame's close) is the last button.
                       std::size_t const index =
                           response >= 0 && static_cast<std::size_t>(response) < held->buttons.size()
                               ? static_cast<std::size_t>(response)
                               : held->buttons.size() - 1;
                       // The callback is moved out and cleared before it runs, so a second
                       // response signal can never answer twice.
                       if (held->done)
                       {
                           auto answer = std::move(held->done);
                           held->done = nullptr;
                           answer(held->buttons[index]);
                       }
                       // Destroying the widget disconnects this handler and runs the notifier that
                       // deletes `held`, so nothing may use it after this line.
                       gtk_widget_destroy(GTK_WIDGET(self));
                   }),
        state,
        [](gpointer data, GClosure*) { delete static_cast<DialogState*>(data); },
        GConnectFlags{});
    gtk_widget_show(widget);
    gtk_window_present(GTK_WINDOW(widget));
}

void show_message(GtkWindow* parent, std::string const& title, std::string const& text)
{
    // A null callback is allowed: the response handler then skips the answer and only closes the
    // dialog.
    show_dialog(parent, MessageDialog{title, text, "info", {"OK"}}, nullptr);
}

void pick_path(GtkWindow* parent, json const& options, std::function<void(base::Result<json>)> done)
{
    // Options that are not an object give a single-file open dialog with the default title.
    bool const directory = options.is_object() && options.value("directory", false) == true;
    bool const multiple = options.is_object() && options.value("multiple", false) == true;
    std::string const title = options.is_object() && options.contains("title") && options["title"].is_string()
                                  ? options["title"].get<std::string>()
                                  : std::string(directory ? "Choose a folder" : "Choose a file");
    // The null button labels leave GTK's default accept and cancel labels in place.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(),
                                    parent,
                                    directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    nullptr,
                                    nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string())
    {
        // defaultPath is used as the folder the chooser opens in, not as a file to preselect.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            options["defaultPath"].get<std::string>().c_str());
    }
    // Unlike DialogState, this has no destroy notifier: the response handler takes ownership
    // through unique_ptr and frees it on every path.
    struct PickState
    {
        bool multiple;
        std::function<void(base::Result<json>)> done;
    };
    auto* state = new PickState{multiple, std::move(done)};
    g_signal_connect(
        chooser,
        "response",
        G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data)
                   {
                       std::unique_ptr<PickState> pick(static_cast<PickState*>(data));
                       // Any response other than accept (cancel, closing the window) answers JSON
                       // null, not an error.
                       if (response != GTK_RESPONSE_ACCEPT)
                       {
                           pick->done(json(nullptr));
                           // Drops the reference from gtk_file_chooser_native_new, which is what
                           // kept the native dialog alive until it answered.
                           g_object_unref(self);
                           return;
                       }
                       json paths = json::array();
                       bool valid = true;
                       // The names come back in the file system's encoding; the list and its
                       // strings are freed together after the loop.
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                       for (GSList* at = names; at != nullptr; at = at->next)
                       {
                           gchar* utf8 =
                               g_filename_to_utf8(static_cast<char*>(at->data), -1, nullptr, nullptr, nullptr);
                           if (utf8 == nullptr)
                           {
                               // One name that can't be converted spoils the whole answer instead
                               // of being dropped; the loop still runs to the end so that every
                               // converted string is freed.
                               valid = false;
                           }
                           else
                           {
                               paths.push_back(utf8);
                               g_free(utf8);
                           }
                       }
                       g_slist_free_full(names, g_free);
                       g_object_unref(self);
                       // The chooser is already released before the callback runs, so the callback
                       // may open another dialog.
                       if (!valid)
                       {
                           pick->done(base::fail(base::ErrorCode::Invalid,
                                                 "The chosen path can't be used: its name is not valid text."));
                       }
                       else if (pick->multiple)
                       {
                           pick->done(paths);
                       }
                       else
                       {
                           // In single mode only the first path is answered; an empty list gives
                           // null.
                           pick->done(paths.empty() ? json(nullptr) : paths[0]);
                       }
                   }),
        state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void reveal_item(std::filesystem::path const& file)
{
    GError* error = nullptr;
    // A bus error is discarded; with no bus the code below goes straight to opening the folder.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    // g_filename_to_uri accepts only absolute paths; a relative one gives null and so takes the
    // folder fallback.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (bus != nullptr && uri != nullptr)
    {
        char const* uris[] = {uri, nullptr};
        // ShowItems takes a list of URIs and a start-up id, passed empty here. The call blocks the
        // calling thread for up to 3000 ms.
        GVariant* result = g_dbus_connection_call_sync(bus,
                                                       "org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1",
                                                       "ShowItems",
                                                       g_variant_new("(^ass)", uris, ""),
                                                       nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE,
                                                       3000,
                                                       nullptr,
                                                       &error);
        g_clear_error(&error);
        // Only a reply ends here; an error or timeout falls through to opening the parent folder.
        if (result != nullptr)
        {
            g_variant_unref(result);
            g_free(uri);
            g_object_unref(bus);
            return;
        }
    }
    g_free(uri);
    if (bus != nullptr)
    {
        g_object_unref(bus);
    }
    // No file manager on the bus: the folder opens in the desktop's handler; a failure is not shown.
    gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
    if (folder != nullptr)
    {
        // The launch has no error out-parameter, so a failure stays silent.
        g_app_info_launch_default_for_uri(folder, nullptr, nullptr);
        g_free(folder);
    }
}

namespace
{

// The instance's interface, as the bus describes it.
constexpr char const* InstanceInterface = R"(<node>
  <interface name="com.fennawick.tillgrove.Window">
    <method name="Show"/>
    <method name="Quit"/>
  </interface>
</node>)";

struct InstanceMethods
{
    std::function<void()> show;
    std::function<void()> quit;
};

} // namespace

bool claim_single_instance(std::function<void()> show, std::function<void()> quit)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // With no session bus the caller is told to run as the only instance.
    if (bus == nullptr)
    {
        g_clear_error(&error);
        return true;
    }
    // The XML declares one interface, so interfaces[0] is the Window interface registered below.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(InstanceInterface, nullptr);
    // Only the method-call slot is filled; the interface has no properties, so the get and set
    // slots stay null.
    static GDBusInterfaceVTable const vtable = {+[](GDBusConnection*,
                                                    char const*,
                                                    char const*,
                                                    char const*,
                                                    char const* method,
                                                    GVariant*,
                                                    GDBusMethodInvocation* invocation,
                                                    gpointer data)
                                                {
                                                    auto const& methods = *static_cast<InstanceMethods*>(data);
                                                    // Answered first: a quit ends the connection too.
                                                    g_dbus_method_invocation_return_value(invocation, nullptr);
                                                    // Every method other than Quit is answered as Show;
                                                    // the interface declares only these two.
                                                    if (std::string_view(method) == platform::WindowQuitMethod)
                                                    {
                                                        methods.quit();
                                                    }
                                                    else
                                                    {
                                                        methods.show();
                                                    }
                                                },
                                                nullptr,
                                                nullptr,
                                                {}};
    auto* handler = new InstanceMethods{std::move(show), std::move(quit)};
    // The bus connection lives as long as the process; so do the object and its handler.
    g_dbus_connection_register_object(
        bus, platform::WindowInstancePath, node->interfaces[0], &vtable, handler, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // RequestName answers 1 when this process became the primary owner, 3 when another owns the
    // name (the do-not-queue flag rules out 2), and 4 when this process already owns it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus,
                                    "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus",
                                    "RequestName",
                                    g_variant_new("(su)", platform::WindowInstanceName, 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE,
                                    5000,
                                    nullptr,
                                    &error);
    // A failed request is treated like having no bus: this start runs on its own.
    if (reply == nullptr)
    {
        g_clear_error(&error);
        return true;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Any other answer means another instance holds the name and this one should not open a
    // window.
    if (answer == 1 || answer == 4)
    {
        return true;
    }
    // Asks the running instance to show its window; the reply and any error are ignored, and false
    // is returned either way.
    GVariant* shown = g_dbus_connection_call_sync(bus,
                                                  platform::WindowInstanceName,
                                                  platform::WindowInstancePath,
                                                  platform::WindowInstanceInterface,
                                                  platform::WindowShowMethod,
                                                  nullptr,
                                                  nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE,
                                                  5000,
                                                  nullptr,
                                                  &error);
    g_clear_error(&error);
    if (shown != nullptr)
    {
        g_variant_unref(shown);
    }
    return false;
}

} // namespace tillgrove::shell
