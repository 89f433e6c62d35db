#include "platform/linux/glib_calls.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/net.h"

namespace tillgrove::platform
{

namespace
{

// What the thread's own start needs: its context's wake-up, and room for the first bus connection and
// the D-Bus worker's context that comes with it.
constexpr std::size_t StartDescriptors = 16;

class GlibThread
{
  public:
    GlibThread()
        : context_(g_main_context_new())
        , loop_(g_main_loop_new(context_, FALSE))
    {
        std::thread(
            [this]
            {
                g_main_context_push_thread_default(context_);
                g_main_loop_run(loop_);
            })
            .detach();
    }

    GMainContext* context() const { return context_; }

  private:
    GMainContext* context_;
    GMainLoop* loop_;
};

// Started by the first call that has the descriptors for it, and never stopped: calls may still come
// from other threads while the process exits.
GlibThread* glib_thread()
{
    static std::mutex mutex;
    static GlibThread* thread = nullptr;
    std::lock_guard lock(mutex);
    if (thread == nullptr && descriptors_to_spare(StartDescriptors))
    {
        thread = new GlibThread(); // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
    }
    return thread;
}

struct Call
{
    explicit Call(std::function<void(GAsyncReadyCallback, gpointer)> const& how)
        : start(how)
    {
    }
    std::function<void(GAsyncReadyCallback, gpointer)> const& start;
    std::mutex mutex;
    std::condition_variable finished;
    GAsyncResult* result = nullptr;
};

void on_finished(GObject*, GAsyncResult* result, gpointer data)
{
    auto& call = *static_cast<Call*>(data);
    std::lock_guard lock(call.mutex);
    call.result = G_ASYNC_RESULT(g_object_ref(result));
    call.finished.notify_all();
}

} // namespace

GAsyncResult* await_glib_call(std::function<void(GAsyncReadyCallback, gpointer)> const& start)
{
    GlibThread* thread = glib_thread();
    if (thread == nullptr)
    {
        return nullptr;
    }
    Call call(start);
    // Attaching a source and waking the context use only what the context already has.
    g_main_context_invoke(
        thread->context(),
        +[](gpointer data) -> gboolean
        {
            static_cast<Call*>(data)->start(&on_finished, data);
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.finished.wait(lock, [&] { return call.result != nullptr; });
    return call.result;
}

GAsyncResult* await_glib_call(std::chrono::milliseconds limit,
                              std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> const& start)
{
    GlibThread* thread = glib_thread();
    if (thread == nullptr)
    {
        return nullptr;
    }
    GCancellable* cancellable = g_cancellable_new();
    // The timer holds its own reference: it may fire on the GLib thread while this one lets go of it.
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean
        {
            g_cancellable_cancel(G_CANCELLABLE(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(cancellable),
        g_object_unref);
    g_source_attach(timer, thread->context());
    GAsyncResult* result =
        await_glib_call([&](GAsyncReadyCallback done, gpointer data) { start(cancellable, done, data); });
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    return result;
}

namespace
{

// Until when the session bus counts as silent, in steady-clock ticks; 0 when it never was.
std::atomic<std::chrono::steady_clock::rep> session_bus_silent_until{0};

} // namespace

Bus connect_bus(GBusType type, std::atomic<bool>& silent, char const* silent_text)
{
    if (silent)
    {
        return {nullptr, silent_text};
    }
    GAsyncResult* got = await_glib_call(BusLimit,
                                        [type](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data)
                                        { g_bus_get(type, cancellable, done, data); });
    if (got == nullptr)
    {
        return {nullptr, std::strerror(EMFILE)};
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(got, &error);
    g_object_unref(got);
    if (bus != nullptr)
    {
        // A bus that ends (one `dbus-run-session` started with a process this one asked to quit, a
        // system bus restarted) must not end this process too, as a shared connection does by default.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        return {bus, {}};
    }
    Bus out;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
        silent = true;
        out.failure = silent_text;
    }
    else
    {
        out.failure = error->message;
    }
    g_error_free(error);
    return out;
}

Bus session_bus()
{
    if (session_bus_silent())
    {
        return {nullptr, SessionBusSilent};
    }
    std::atomic<bool> silent{false};
    auto bus = connect_bus(G_BUS_TYPE_SESSION, silent, SessionBusSilent);
    if (silent)
    {
        note_session_bus_silent();
    }
    return bus;
}

void note_session_bus_silent()
{
    session_bus_silent_until = (std::chrono::steady_clock::now() + SilenceHeld).time_since_epoch().count();
}

bool session_bus_silent()
{
    return std::chrono::steady_clock::now().time_since_epoch().count() < session_bus_silent_until.load();
}

} // namespace tillgrove::platform
