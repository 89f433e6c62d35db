#pragma once

// The dialog and opener plugins' native parts: message dialogs, the folder picker and the file
// manager. Main thread only (reveal_item excepted).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/plugin_calls.h"

namespace tillgrove::shell
{

// Shows the dialog without waiting, modal for `parent` when there is one; `done` gets the chosen
// label. Texts are shown as text, never as markup. Return answers the first label, except in a
// warning with several buttons, where it answers the last one.
void show_dialog(GtkWindow* parent, MessageDialog const& dialog, std::function<void(std::string const&)> done);

// An information dialog with one OK button, not waited for.
void show_message(GtkWindow* parent, std::string const& title, std::string const& text);

// The open dialog for the page's options {directory, multiple, title, defaultPath}: the chosen path,
// a list of them when `multiple`, or null when cancelled. A path that is not UTF-8 is refused.
void pick_path(GtkWindow* parent,
               nlohmann::json const& options,
               std::function<void(base::Result<nlohmann::json>)> done);

// Shows `file` selected in the file manager (its D-Bus service), else opens its folder. Any thread.
void reveal_item(std::filesystem::path const& file);

// Makes this the one window application of the user on the session bus, where `show` and `quit` then
// answer its methods (platform/window_instance.h). False when another one runs: it has been asked to
// show its window. With no session bus every start runs on its own.
[[nodiscard]] bool claim_single_instance(std::function<void()> show, std::function<void()> quit);

} // namespace tillgrove::shell
