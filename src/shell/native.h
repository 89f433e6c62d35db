#pragma once

// The boundary between the program and the window-shell module (GTK, WebKitGTK, AppIndicator), which
// only the window role loads. Both sides are built together by the same compiler, so C++ types cross
// it; the module keeps every window-system type behind it and uses no Asio.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/desktop.h"
#include "core/dispatcher.h"

namespace tillgrove::shell
{

// What the window role tells the module when it loads it.
struct ShellStart
{
    // The program's command line, its path first.
    std::vector<std::string> args;
    // Where the tray images are written (created when missing).
    std::filesystem::path icon_dir;
    // The machine's hardware name as the kernel reports it ("x86_64"), for the updater's endpoint.
    std::string machine;
    // The window starts hidden in the tray: it and its page wait for the first show.
    bool hidden = false;
};

// The window shell. Every method but `build_context` and `run` may be called from any thread: the
// work is handed to the GTK main thread (the one that calls `run`). Calls made before `run` are
// queued until the main loop runs, except `create_tray`, which only the setup hook calls.
class NativeShell
{
  public:
    virtual ~NativeShell() = default;

    // Builds the application context (configuration, permissions, embedded interface). Called once,
    // before `run`, on any thread.
    [[nodiscard]] virtual base::Result<void> build_context() = 0;

    // Creates the window "main" on this thread, runs `setup` (the setup hook) on it, then the main
    // loop until `exit`. Gives the exit code, or the error that kept the shell from starting: a failed
    // setup hook, or, as the only Unavailable error, no display to open.
    [[nodiscard]] virtual base::Result<int> run(core::Dispatcher& dispatcher,
                                                std::function<base::Result<void>()> setup) = 0;

    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void request_attention() = 0;
    virtual void exit(int code) = 0;
    [[nodiscard]] virtual base::Result<void> open_url(std::string const& url) = 0;
    virtual void reveal_item(std::filesystem::path const& file) = 0;
    virtual void show_message(std::string const& title, std::string const& text) = 0;
    // show_message, with `closed` called once on the main thread when the user has closed it.
    virtual void tell(std::string const& title, std::string const& text, std::function<void()> closed) = 0;
    // `done` is called once on the main thread with the answer.
    virtual void ask(std::string const& title,
                     std::string const& text,
                     std::string const& ok_label,
                     std::string const& cancel_label,
                     std::function<void(bool)> done) = 0;

    [[nodiscard]] virtual base::Result<void> create_tray(core::TrayLevel level,
                                                         std::string const& tooltip,
                                                         std::vector<core::TrayMenuItem> const& menu,
                                                         core::TrayHandler handler) = 0;
    // Whether a desktop panel shows the tray icon: false until the StatusNotifier watcher has
    // answered. Its changes reach the page as the event TrayShownEvent with the new value.
    [[nodiscard]] virtual bool tray_shown() const = 0;
    virtual void set_tray_menu(std::vector<core::TrayMenuItem> const& menu) = 0;
    virtual void set_tray_level(core::TrayLevel level) = 0;
    virtual void set_tray_tooltip(std::string const& tooltip) = 0;

    // Filled from the application context; none before build_context.
    [[nodiscard]] virtual std::optional<core::UpdaterSettings> updater_settings() const = 0;

    // Sends an event to the page's listeners of `name`.
    virtual void emit(std::string_view name, nlohmann::ordered_json const& payload) = 0;
};

inline constexpr char const* TrayShownEvent = "tray-shown";

// The module's one entry point: makes the shell, or gives why it can't.
using CreateShellFn = NativeShell* (*)(ShellStart const& start, std::string& error);
inline constexpr char const* CreateShellSymbol = "tillgrove_create_shell";

} // namespace tillgrove::shell
