/*
 * Draws each tray level's image as a PNG file with cairo, builds the AppIndicator icon and its GTK
 * menu from the back end's item tree, and follows whether a StatusNotifier host is registered on
 * the session bus. Tray::create writes the images first and keeps their paths, so set_level picks
 * an image by the level's number. set_menu rebuilds the whole menu; each activatable item's
 * ItemData points at the Tray's own handler_ and building_ fields. TrayHostWatch::start makes the
 * watcher's proxy asynchronously, its signals call refresh, and set_present passes on only the
 * latest question's answer, and only when it differs.
 */
#include "shell/tray.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace tillgrove::shell
{

namespace
{

// Width and height of each image in pixels: the dot of radius 18 at centre 22 leaves a 4-pixel
// transparent margin.
constexpr int ImageSize = 44;

// What one item's "activate" handler needs. It is owned by the signal connection and deleted by
// its destroy notify; `handler` and `building` point into the Tray, so the Tray must outlive the
// menu.
struct ItemData
{
    std::string id;
    core::TrayHandler* handler;
    bool* building;
    // A check item's mark as the model has it.
    bool checked;
};

// Calls the Tray's handler with the item's id, then sets a check item's mark back to the model's
// value.
void on_activate(GtkMenuItem* widget, gpointer data)
{
    auto* item = static_cast<ItemData*>(data);
    // Activations raised while a check mark is set from code (building true), or with no handler
    // set, do nothing.
    if (*item->building || !*item->handler)
    {
        return;
    }
    // The handler may replace the menu, which frees `item`: what is needed afterwards is kept first.
    bool* building = item->building;
    bool const checked = item->checked;
    // Keeps the widget alive through the handler, since a new menu may drop the last reference to
    // it.
    g_object_ref(widget);
    (*item->handler)(std::string(item->id));
    // GTK flipped the mark on the click; it goes back to the model's until a refresh shows the new
    // state, so a request that failed never leaves a wrong mark behind.
    if (GTK_IS_CHECK_MENU_ITEM(widget))
    {
        *building = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked ? TRUE : FALSE);
        *building = false;
    }
    g_object_unref(widget);
}

// Appends one widget per item, in order, recursing into submenus; only plain and check items get a
// handler, so separators and submenu headers never call it.
void add_items(GtkMenuShell* shell,
               std::vector<core::TrayMenuItem> const& items,
               core::TrayHandler* handler,
               bool* building)
{
    for (auto const& item : items)
    {
        GtkWidget* widget = nullptr;
        switch (item.kind)
        {
        case core::TrayMenuItem::Kind::Separator:
            widget = gtk_separator_menu_item_new();
            break;
        case core::TrayMenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
            break;
        case core::TrayMenuItem::Kind::Submenu:
        {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            GtkWidget* submenu = gtk_menu_new();
            add_items(GTK_MENU_SHELL(submenu), item.items, handler, building);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            break;
        }
        case core::TrayMenuItem::Kind::Item:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            break;
        }
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        if (item.kind == core::TrayMenuItem::Kind::Item || item.kind == core::TrayMenuItem::Kind::Check)
        {
            // The ItemData copies the item's id and check mark; the closure's destroy lambda
            // deletes it when the widget's signal is disconnected or the widget goes.
            g_signal_connect_data(
                widget,
                "activate",
                G_CALLBACK(on_activate),
                new ItemData{item.id, handler, building, item.checked},
                [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                GConnectFlags{});
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(shell, widget);
    }
}

// A filled dot with a thin dark outline and the product's initial, on a transparent ground.
base::Result<void> draw_image(std::filesystem::path const& file, Rgb colour)
{
    // ARGB so the area outside the dot stays transparent.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ImageSize, ImageSize);
    cairo_t* cr = cairo_create(surface);
    double const centre = ImageSize / 2.0;
    cairo_arc(cr, centre, centre, 18.0, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    // Fills the dot but keeps the path, so the stroke below outlines the same circle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 13 / 255.0, 21 / 255.0, 20 / 255.0, 0.85);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 20);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "T", &extents);
    // Centres the glyph's ink box rather than its origin: the bearings shift the pen so the box's
    // middle lands on (22, 22).
    cairo_move_to(cr, centre - extents.width / 2 - extents.x_bearing, centre - extents.height / 2 - extents.y_bearing);
    cairo_set_source_rgb(cr, 13 / 255.0, 21 / 255.0, 20 / 255.0);
    cairo_show_text(cr, "T");
    cairo_destroy(cr);
    std::string png;
    // Cairo's write callback: each chunk is appended to `png`, so the whole file is in memory
    // before the single write below.
    auto append = [](void* closure, unsigned char const* data, unsigned int length)
    {
        static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
    {
        return base::fail(std::string("the tray image could not be written: ") + cairo_status_to_string(status));
    }
    // GLib writes a new file of its own making and renames it into place: a second window process never
    // reads half an image, and nothing planted at the image's name receives it.
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), &error))
    {
        // The message is copied before the error is freed.
        std::string text = error->message;
        g_error_free(error);
        return base::fail("the tray image could not be written: " + text);
    }
    return {};
}

} // namespace

// Each level's dot colour; NotSetUp and any value outside the enum fall through to grey.
Rgb tray_colour(core::TrayLevel level)
{
    switch (level)
    {
    case core::TrayLevel::Reachable:
        return {61, 192, 181};
    case core::TrayLevel::Attention:
        return {245, 165, 36};
    case core::TrayLevel::Unreachable:
        return {229, 72, 77};
    case core::TrayLevel::NotSetUp:
        break;
    }
    return {138, 150, 147};
}

base::Result<std::vector<std::filesystem::path>> write_tray_images(std::filesystem::path const& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        return base::fail("the tray images' folder could not be made: " + ec.message());
    }
    std::vector<std::filesystem::path> files;
    // The level's number names the file and is its index in `files`, so files[n] is level n's
    // image.
    for (int level = 0; level < core::TrayImageCount; ++level)
    {
        auto file = folder / core::tray_image_name(level);
        if (auto drawn = draw_image(file, tray_colour(static_cast<core::TrayLevel>(level))); !drawn)
        {
            // Stops at the first image that fails; images written before it stay on disk.
            return tl::unexpected(drawn.error());
        }
        files.push_back(std::move(file));
    }
    return files;
}

Tray::~Tray()
{
    if (indicator_ != nullptr)
    {
        g_object_unref(indicator_);
    }
}

base::Result<void> Tray::create(std::filesystem::path const& icon_dir,
                                core::TrayLevel level,
                                std::string const& tooltip,
                                std::vector<core::TrayMenuItem> const& menu,
                                core::TrayHandler handler)
{
    // The images are written on every call; a failure leaves the indicator and handler as they
    // were.
    auto images = write_tray_images(icon_dir);
    if (!images)
    {
        return tl::unexpected(images.error());
    }
    images_ = std::move(*images);
    handler_ = std::move(handler);
    // A later create reuses the indicator and only applies the new level, tooltip and menu.
    if (indicator_ == nullptr)
    {
        indicator_ = app_indicator_new(
            "tillgrove", images_[static_cast<int>(level)].c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr)
        {
            return base::fail("the tray icon could not be made");
        }
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    set_level(level);
    set_tooltip(tooltip);
    set_menu(menu);
    return {};
}

void Tray::set_menu(std::vector<core::TrayMenuItem> const& items)
{
    if (indicator_ == nullptr)
    {
        return;
    }
    // Kept true while items are built, matching on_activate's check.
    building_ = true;
    GtkWidget* menu = gtk_menu_new();
    add_items(GTK_MENU_SHELL(menu), items, &handler_, &building_);
    building_ = false;
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

void Tray::set_level(core::TrayLevel level)
{
    if (indicator_ == nullptr)
    {
        return;
    }
    auto const& image = images_[static_cast<int>(level)];
    // "Tillgrove" is the icon's accessible description.
    app_indicator_set_icon_full(indicator_, image.c_str(), "Tillgrove");
}

void Tray::set_tooltip(std::string const& tooltip)
{
    if (indicator_ != nullptr)
    {
        app_indicator_set_title(indicator_, tooltip.c_str());
    }
}

void Tray::hide()
{
    if (indicator_ != nullptr)
    {
        // A passive item is one the panel leaves out; the panel hears it as the item's NewStatus signal.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    }
}

namespace
{

constexpr char const* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr char const* WatcherPath = "/StatusNotifierWatcher";

// One pending Get call: `asked` is the value of asked_ when it was sent, so an answer to an older
// question is dropped.
struct HostQuestion
{
    TrayHostWatch* watch;
    unsigned asked;
};

} // namespace

TrayHostWatch::~TrayHostWatch()
{
    if (cancellable_ != nullptr)
    {
        // Answers still on their way then find it cancelled and never reach this object.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (proxy_ != nullptr)
    {
        g_signal_handlers_disconnect_by_data(proxy_, this);
        g_object_unref(proxy_);
    }
}

// A second start is ignored, as is its `changed`.
void TrayHostWatch::start(std::function<void(bool present)> changed)
{
    if (cancellable_ != nullptr)
    {
        return;
    }
    changed_ = std::move(changed);
    cancellable_ = g_cancellable_new();
    // DO_NOT_AUTO_START: making the proxy never launches a watcher; when none owns the name yet,
    // its name-owner notification reports the first one to appear.
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION,
        G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START,
        nullptr,
        WatcherName,
        WatcherPath,
        WatcherName,
        cancellable_,
        +[](GObject*, GAsyncResult* result, gpointer self)
        {
            GError* error = nullptr;
            // Fails when there is no bus or the watch was destroyed and cancelled; `self` is only
            // touched after this check.
            GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
            if (proxy == nullptr)
            {
                // No session bus (or the watch ended): no panel can show the tray.
                g_clear_error(&error);
                return;
            }
            auto& watch = *static_cast<TrayHostWatch*>(self);
            watch.proxy_ = proxy;
            auto const again = +[](GObject*, GParamSpec*, gpointer data)
            {
                static_cast<TrayHostWatch*>(data)->refresh();
            };
            // A watcher that starts or ends, or one that reports a change as a property.
            g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(again), self);
            g_signal_connect(proxy,
                             "g-properties-changed",
                             G_CALLBACK(+[](GDBusProxy*, GVariant*, char const**, gpointer data)
                                        { static_cast<TrayHostWatch*>(data)->refresh(); }),
                             self);
            // Watchers announce hosts that register and leave as signals.
            g_signal_connect(proxy,
                             "g-signal",
                             G_CALLBACK(+[](GDBusProxy*, char const*, char const* signal, GVariant*, gpointer data)
                                        {
                                            if (std::string_view(signal).starts_with("StatusNotifierHost"))
                                            {
                                                static_cast<TrayHostWatch*>(data)->refresh();
                                            }
                                        }),
                             self);
            // The first question, which gives the first answer.
            watch.refresh();
        },
        this);
}

void TrayHostWatch::refresh()
{
    // Numbers this question; any still on their way are now stale.
    unsigned const asked = ++asked_;
    gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
    // No owner means no watcher, hence no host: answered at once without a call.
    if (owner == nullptr)
    {
        set_present(false);
        return;
    }
    g_free(owner);
    // Asked each time rather than read from the proxy's copy: watchers seldom announce this property's
    // changes, only the signals above.
    g_dbus_proxy_call(
        proxy_,
        "org.freedesktop.DBus.Properties.Get",
        g_variant_new("(ss)", WatcherName, "IsStatusNotifierHostRegistered"),
        G_DBUS_CALL_FLAGS_NONE,
        5000,
        cancellable_,
        +[](GObject* proxy, GAsyncResult* result, gpointer data)
        {
            // The call gives up after 5000 ms; a timeout arrives here as an error and counts as no
            // host.
            auto* question = static_cast<HostQuestion*>(data);
            GError* error = nullptr;
            GVariant* answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(proxy), result, &error);
            // A cancelled call means the watch was destroyed, so `question->watch` must not be
            // read; the order of the test below keeps it unread then.
            bool const cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&error);
            if (!cancelled && question->asked == question->watch->asked_)
            {
                // A watcher that can't say counts as one without a host.
                bool present = false;
                if (answer != nullptr)
                {
                    GVariant* value = nullptr;
                    g_variant_get(answer, "(v)", &value);
                    // A value that is not a boolean counts as no host.
                    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                    g_variant_unref(value);
                }
                question->watch->set_present(present);
            }
            if (answer != nullptr)
            {
                g_variant_unref(answer);
            }
            // The question is freed on every outcome, including cancellation.
            delete question;
        },
        new HostQuestion{this, asked});
}

void TrayHostWatch::set_present(bool present)
{
    // present_ starts false, so a first answer of false calls nothing; a first answer of true
    // calls changed(true).
    if (present == present_)
    {
        return;
    }
    present_ = present;
    if (changed_)
    {
        changed_(present);
    }
}

} // namespace tillgrove::shell
