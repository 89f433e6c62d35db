/*
 * Runs the removal commands over the services' removal routines. Each works on a copy of the setup
 * state taken under state_lock, so the lock is not held while removal runs. start_over then
 * empties and saves the state. uninstall sends progress, removes the installed program and ends
 * the application after the dialog. delete_leftover_folders hands its work to the blocking pool.
 */
#include "window/removal_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/state.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

net::awaitable<core::State> copy_of_state(App& app)
{
    // The guard is released as the coroutine returns, so the copy is taken whole and later changes
    // to app.state do not reach the removal context.
    auto guard = co_await app.state_lock.lock();
    co_return app.state;
}

// No line means the program was not installed; a line starting with AppNotRemovedPrefix gives the
// failure text plus the rest of that line; any other line means it was removed.
std::string removed_text(std::optional<std::string> const& app_line)
{
    if (!app_line)
    {
        return RemovedAppKeptText;
    }
    if (app_line->starts_with(services::AppNotRemovedPrefix))
    {
        return RemovedAppFailedPrefix + app_line->substr(std::string_view(services::AppNotRemovedPrefix).size());
    }
    return RemovedText;
}

// Runs detached. tell returns once the user closes the dialog, and only then does the application
// exit. The caller spawns this only when a desktop exists.
net::awaitable<void> end_after_dialog(App& app, std::string text)
{
    co_await app.desktop->tell(RemovedTitle, text);
    app.desktop->exit(0);
}

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::json>> start_over(App& app, services::RemovalTiming timing)
{
    auto state = co_await copy_of_state(app);
    services::RemovalContext context{*app.platform, *app.services, *app.secrets, app.data, std::move(state)};
    // Every failure inside is one of the report's lines, and start over shows none of them.
    (void)co_await services::remove_installation(context, timing);
    app.secrets->remove("platform-token");
    ++app.control_key_changes;
    {
        auto guard = co_await app.state_lock.lock();
        // On a failed save the empty state stays in memory and the early return skips the tray
        // refresh.
        app.state = core::State{};
        if (auto saved = core::save_state(app.state, app.data.root / core::StateFile); !saved)
        {
            co_return tl::unexpected(saved.error());
        }
    }
    if (app.refresh_tray)
    {
        co_await app.refresh_tray(nullptr);
    }
    co_return nlohmann::json(nullptr);
}

net::awaitable<base::Result<nlohmann::json>> uninstall(App& app, services::RemovalTiming timing)
{
    app.uninstalling.store(true);
    auto state = co_await copy_of_state(app);
    services::RemovalContext context{*app.platform, *app.services, *app.secrets, app.data, std::move(state)};
    // Captures app by reference and emits each line the moment run_uninstall reports it.
    auto const told = [&app](std::string const& line)
    {
        app.events.emit(UninstallProgressEvent, line);
    };
    // Deleting the engine's tens of thousands of files can take minutes on a busy disk: the window's
    // uninstall moves the folder aside and leaves its deletion to a process of its own.
    auto report = co_await services::run_uninstall(context, timing, told, services::FolderDeletion::InBackground);
    // This runs after run_uninstall, so its line is the report's last.
    auto app_line = services::remove_installed_app(app.program_path());
    if (app_line)
    {
        told(*app_line);
        report.push_back(*app_line);
    }
    if (app.desktop != nullptr)
    {
        // Spawned and not awaited, so the command answers the report while the dialog is still
        // open.
        core::spawn_reported(app.executor, end_after_dialog(app, removed_text(app_line)), "removal dialog");
    }
    co_return nlohmann::json(std::move(report));
}

net::awaitable<void> delete_leftover_folders(App& app)
{
    // Captures root by value so the pool thread needs nothing from app; the returned value is
    // discarded.
    auto start = [root = app.data.root]
    {
        services::delete_leftover_folders(root);
        return true;
    };
    (void)co_await core::run_blocking(app.blocking.get_executor(), std::move(start));
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
