#include "platform/window_instance.h"

#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "platform/linux/glib_calls.h"

namespace tillgrove::platform
{

namespace
{

// How long one call on the bus may take.
constexpr int CallTimeoutMs = 5000;

struct Answer
{
    GVariant* value = nullptr; // a reference the caller owns; null when the call failed
    bool timed_out = false;
};

// Calls a method and gives its answer.
Answer call(GDBusConnection* bus,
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
    Answer out;
    out.value = answered != nullptr ? g_dbus_connection_call_finish(bus, answered, &error) : nullptr;
    out.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_object(&answered);
    g_clear_error(&error);
    return out;
}

// Whether the window application's name has an owner; none when the bus daemon, which answers this
// itself, didn't answer in time. Any other failure counts as no owner.
std::optional<bool> window_application_runs(GDBusConnection* bus)
{
    auto answer = call(bus,
                       "org.freedesktop.DBus",
                       "/org/freedesktop/DBus",
                       "org.freedesktop.DBus",
                       "NameHasOwner",
                       g_variant_new("(s)", WindowInstanceName),
                       G_VARIANT_TYPE("(b)"));
    if (answer.timed_out)
    {
        note_session_bus_silent();
        return std::nullopt;
    }
    if (answer.value == nullptr)
    {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(answer.value, "(b)", &owned);
    g_variant_unref(answer.value);
    return owned != FALSE;
}

} // namespace

base::Result<bool> end_window_application(std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto [bus, failure] = session_bus();
    if (bus == nullptr)
    {
        return base::fail(WindowNotReachedPrefix + failure);
    }
    auto runs = window_application_runs(bus);
    if (runs && *runs)
    {
        // Its answer comes before it ends, or not at all: the name's owner is what tells. A window
        // application that doesn't answer in time is left to the name's owner too.
        auto answer = call(
            bus, WindowInstanceName, WindowInstancePath, WindowInstanceInterface, WindowQuitMethod, nullptr, nullptr);
        if (answer.value != nullptr)
        {
            g_variant_unref(answer.value);
        }
        // The name goes with the process's connection to the bus, once everything else of it has ended.
        constexpr auto LookEvery = std::chrono::milliseconds(100);
        while ((runs = window_application_runs(bus)) && *runs && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(LookEvery);
        }
    }
    g_object_unref(bus);
    if (!runs)
    {
        return base::fail(WindowNotReachedPrefix + std::string(SessionBusSilent));
    }
    return !*runs;
}

} // namespace tillgrove::platform
