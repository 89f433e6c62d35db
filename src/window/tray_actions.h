#pragma once

// What the tray menu's items do. The window shell calls on_tray_menu_event on its main thread; every
// action that waits for something runs as a task of its own on the runtime.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "window/app.h"

namespace tillgrove::window
{

// The titles of the dialogs that tell a switch or a removal the gate didn't take.
inline constexpr char const* PauseTitle = "Pause remote access";
inline constexpr char const* AwakeTitle = "Keep awake on power";
inline constexpr char const* RemovePhoneTitle = "Remove this phone";

// The text after the six characters "phone:" (empty for "phone:" alone).
[[nodiscard]] std::string phone_id_from_menu_id(std::string_view id);

// Serves a click on the item `id` without waiting: "open" shows the window, "checks" shows it and
// emits "open-checks" with null, "quit" ends the window application with 0 (the supervisor and the
// services keep running); every other id starts run_tray_action on `app.executor`. Main thread.
void on_tray_menu_event(App& app, std::string const& id);

// The action of `id`, with a copy of the state, the gate's status (none without a client or an
// answer) and the service labels taken first: "pause" and "awake" flip the gate's switch (to paused,
// or to not keeping awake, without a status), "restart:<service>" asks the supervisor to restart the
// service, "phone:<id>" removes the phone, "diagnostics" writes the diagnostics archive, "updates"
// checks for updates as the user's own check (awaited with its dialogs); any other id does nothing. A gate request
// without a client is not sent. A switch or a removal that the gate answers with an error (or doesn't answer) is
// told in a dialog: "Couldn't pause remote access: <the client's sentence>" (resume, turn keep awake on/off,
// remove this phone alike); the other results are dropped. It always ends with `app.refresh_tray`.
boost::asio::awaitable<void> run_tray_action(App& app, std::string id);

} // namespace tillgrove::window
