// The window application's life: the display, the one instance, the window "main" and the main loop;
// and the module's entry point.
#include "shell/gtk_shell.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <gdk/gdkx.h>

#include "platform/app_icons.h"

namespace tillgrove::shell
{

namespace
{

// The program's icon for every window it opens (and for the window list and task switcher). A size
// that does not decode is left out; with none the window manager's default icon stays.
void set_default_window_icons()
{
    GList* icons = nullptr;
    for (auto const& image : platform::app_icon_pngs())
    {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(image.bytes.data(), static_cast<gssize>(image.bytes.size()), nullptr);
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))
        {
            icons = g_list_append(icons, icon);
        }
        g_object_unref(stream);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

// Why no window can open: the display that failed, or that there is none.
std::string no_display_sentence()
{
    std::string const sentence = "the setup window needs a graphical session, and ";
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    {
        if (char const* display = std::getenv(name); display != nullptr && display[0] != '\0')
        {
            return sentence + "the display \"" + display + "\" could not be opened";
        }
    }
    return sentence + "there is none here (DISPLAY is not set)";
}

} // namespace

void GtkShell::make_window()
{
    auto const& config = context_->config.window;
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
                                    auto& shell = *static_cast<GtkShell*>(self);
                                    shell.note("window mapped");
                                    shell.report_start();
                                    return FALSE;
                                }),
                     this);
#endif
    // Only another client destroys the window's X window (`xdotool windowclose`). Taken here,
    // before GTK would destroy the widget and its page around X windows already gone.
    g_signal_connect(window_,
                     "destroy-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean
                                {
                                    static_cast<GtkShell*>(self)->window_destroyed();
                                    return TRUE;
                                }),
                     this);
}

void GtkShell::end(int code)
{
    exit_code_ = code;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window != nullptr; window = window->next)
    {
        // One whose X window another client destroyed is gone from the screen already; hiding it
        // would have its page let go of a frame clock that went with it, to GTK's criticals.
        GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window->data));
        if (shown == nullptr || !gdk_window_is_destroyed(shown))
        {
            gtk_widget_hide(GTK_WIDGET(window->data));
        }
    }
    g_list_free(windows);
    tray_.hide();
    // Both reach their servers now, not when the loop would next have run.
    if (GdkDisplay* display = gdk_display_get_default())
    {
        gdk_display_sync(display);
    }
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
    {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (gtk_main_level() > 0)
    {
        gtk_main_quit();
    }
    else
    {
        quit_before_loop_ = true;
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
        return base::fail(base::ErrorCode::Unavailable, no_display_sentence());
    }
    note("display");
    if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display))
    {
        // After another client destroys the window (`xdotool windowclose`), GTK still makes
        // requests for it until it reads the window's end: a cursor change, a pixmap to paint in. An X
        // error outside every trap of GDK's ends the program; this trap, never popped, takes them. The
        // traps GDK and this shell push inside it still get their own errors.
        gdk_x11_display_error_trap_push(display);
    }
    if (!claim_single_instance([this] { show_main(); }, [this] { exit(0); }))
    {
        // A start from the launcher is done here: the desktop stops showing it as starting.
        gdk_notify_startup_complete();
        return 0;
    }
    note("bus");
    tray_host_.start([this](bool present) { tray_host_changed(present); });

    make_window();
    // A start hidden in the tray builds no page, so none of WebKit's processes and threads (its memory
    // monitor polls all day) run before the window first shows. A driver's session needs the page's
    // context from the start.
    wanted_visible_ = !start_.hidden;
    if (wanted_visible_ || automation_)
    {
        build_page();
        note("page requested");
    }
    // Decoded while WebKit's processes start: the window needs its icons only once it shows.
    set_default_window_icons();

    if (auto done = setup(); !done)
    {
        return tl::unexpected(done.error());
    }
    note("set up");
    // Shown only now, once the setup hook has made the tray that brings a hidden window back.
    if (wanted_visible_)
    {
        present();
    }
    else
    {
        // Started hidden in the tray: no page until the window is shown.
        release_page();
    }
    if (!quit_before_loop_)
    {
        gtk_main();
    }
    return exit_code_;
}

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
