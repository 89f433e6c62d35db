#include "platform/window_instance.h"

#include <thread>

#include <gio/gio.h>

#include "platform/linux/glib_calls.h"

namespace tillgrove::platform
{

namespace
{

// How long one call on the bus may take.
constexpr int CallTimeoutMs = 5000;

// Calls a method and gives its answer, or null when the call failed.
GVariant* call(GDBusConnection* bus,
               char const* name,
               char const* path,
               char const* interface,
               char const* method,
               GVariant* args,
               GVariantType const* answer)
{
    GAsyncResult* answered = await_glib_call(
        [&](GAsyncReadyCallback done, gpointer data)
        {
            g_dbus_connection_call(bus,
                                   name,
                                   path,
                                   interface,
                                   method,
                                   args,
                                   answer,
                                   G_DBUS_CALL_FLAGS_NONE,
                                   CallTimeoutMs,
                                   nullptr,
                                   done,
                                   data);
        });
    GError* error = nullptr;
    GVariant* out = answered != nullptr ? g_dbus_connection_call_finish(bus, answered, &error) : nullptr;
    g_clear_object(&answered);
    g_clear_error(&error);
    return out;
}

// Whether the window application's name has an owner; a bus that does not answer counts as none.
bool window_application_runs(GDBusConnection* bus)
{
    GVariant* answer = call(bus,
                            "org.freedesktop.DBus",
                            "/org/freedesktop/DBus",
                            "org.freedesktop.DBus",
                            "NameHasOwner",
                            g_variant_new("(s)", WindowInstanceName),
                            G_VARIANT_TYPE("(b)"));
    if (answer == nullptr)
    {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
    return owned != FALSE;
}

} // namespace

bool end_window_application(std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    GError* error = nullptr;
    GAsyncResult* got = await_glib_call([](GAsyncReadyCallback done, gpointer data)
                                        { g_bus_get(G_BUS_TYPE_SESSION, nullptr, done, data); });
    GDBusConnection* bus = got != nullptr ? g_bus_get_finish(got, &error) : nullptr;
    g_clear_object(&got);
    if (bus == nullptr)
    {
        // No session bus: no window application can be reached, or started as the one of this session.
        g_clear_error(&error);
        return true;
    }
    // A bus that ends with the window application (one `dbus-run-session` started with it) must not end
    // this process too, as a shared connection does by default when its bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool runs = window_application_runs(bus);
    if (runs)
    {
        // Its answer comes before it ends, or not at all: the name's owner is what tells.
        if (GVariant* answer = call(bus,
                                    WindowInstanceName,
                                    WindowInstancePath,
                                    WindowInstanceInterface,
                                    WindowQuitMethod,
                                    nullptr,
                                    nullptr))
        {
            g_variant_unref(answer);
        }
        // The name goes with the process's connection to the bus, once everything else of it has ended.
        constexpr auto LookEvery = std::chrono::milliseconds(100);
        while ((runs = window_application_runs(bus)) && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(LookEvery);
        }
    }
    g_object_unref(bus);
    return !runs;
}

} // namespace tillgrove::platform
