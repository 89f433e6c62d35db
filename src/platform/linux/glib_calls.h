#pragma once

// GLib's asynchronous calls, made on one thread of the process's own whose main context is made once.
// GLib aborts the process when it can't make the wake-up descriptor of a new main context, and each of
// its blocking calls (D-Bus's, libsecret's) makes a context of its own: a process whose descriptors are
// taken (a flood of connections, a limit lowered from outside) would end in the next such call, even
// one that checked for spare descriptors just before. Calls made here need no new context, so once the
// first ones have set up the thread and the bus connection they fail or succeed like any other call.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <gio/gio.h>

namespace tillgrove::platform
{

// Starts a call on the GLib thread, with that thread's context as the thread-default one, and waits for
// it to finish: `start` is given the callback and its data to pass to GLib's asynchronous function,
// and the result comes back with a reference the caller owns, for the function's `_finish`. Null when
// the thread isn't running and can't be started (no descriptors to spare for its context). `start`
// must start a call that finishes: give it a timeout or a cancellable that fires.
[[nodiscard]] GAsyncResult* await_glib_call(std::function<void(GAsyncReadyCallback, gpointer)> const& start);

// As above for a call that takes a cancellable: `start` is also given one that is cancelled once `limit`
// has passed, and passes it to GLib's function, whose `_finish` then fails with G_IO_ERROR_CANCELLED.
[[nodiscard]] GAsyncResult*
await_glib_call(std::chrono::milliseconds limit,
                std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> const& start);

// How long connecting to a bus may take. The connection's handshake blocks on a bus that accepts and
// never answers (a daemon stopped, a socket nobody serves).
inline constexpr std::chrono::seconds BusLimit{5};

inline constexpr char const* SessionBusSilent = "the session bus doesn't answer";

struct Bus
{
    GDBusConnection* bus = nullptr; // a reference the caller owns; null when the bus wasn't reached
    std::string failure;            // why not: `silent_text`, or GLib's own text
};

// Connects to the bus of `type` (GLib's shared connection), giving up after BusLimit; the connection
// doesn't end the process when its bus goes. A bus that doesn't answer in time sets `silent`, and one
// found silent is not waited on again with that flag: the call fails at once with `silent_text`. The
// flag is the caller's to scope (one request, one pass). Blocks.
[[nodiscard]] Bus connect_bus(GBusType type, std::atomic<bool>& silent, char const* silent_text);

// How long a session bus found silent counts as silent: what runs within it (one uninstall, one window
// command, one heartbeat) waits on it once, and a bus that answers again is asked again after it.
inline constexpr std::chrono::seconds SilenceHeld{30};

// connect_bus for this user's session bus: found silent here or by a call on it
// (note_session_bus_silent), it is not waited on again for SilenceHeld.
[[nodiscard]] Bus session_bus();

// Marks the session bus silent for SilenceHeld: a call that the bus daemon itself answers timed out.
void note_session_bus_silent();

// True while the session bus counts as silent (found so within SilenceHeld). What else goes over that
// bus (the credential store) gives up at once instead of waiting its own timeout for each call.
[[nodiscard]] bool session_bus_silent();

} // namespace tillgrove::platform
