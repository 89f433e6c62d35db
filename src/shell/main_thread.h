#pragma once

// Hands work to the GTK main thread. Every GTK, WebKit and AppIndicator call of the shell goes through
// here when it may come from another thread.

#include <functional>
#include <memory>
#include <thread>

#include <glib.h>

namespace tillgrove::shell
{

// The thread that runs the GTK main loop; set once by the shell before anything is handed over.
inline std::thread::id& main_thread_id()
{
    static std::thread::id id;
    return id;
}

inline bool on_main_thread()
{
    return std::this_thread::get_id() == main_thread_id();
}

// Runs `work` on the main thread: at once when called there, else queued to the main loop. (GLib's own
// invoke would run it on the calling thread while the loop is not running yet.)
inline void on_main(std::function<void()> work)
{
    if (on_main_thread())
    {
        work();
        return;
    }
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean
        {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task,
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A GObject reference released on destruction.
template <class T> struct GObjectDeleter
{
    void operator()(T* object) const
    {
        if (object != nullptr)
        {
            g_object_unref(object);
        }
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

} // namespace tillgrove::shell
