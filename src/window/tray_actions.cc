#include "window/tray_actions.h"

#include <optional>
#include <utility>

#include "core/async.h"
#include "services/labels.h"
#include "services/service_manager.h"
#include "window/diagnostics.h"
#include "window/gate_client.h"
#include "window/pairing_watch.h"
#include "window/state_access.h"
#include "window/update_checks.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

constexpr std::string_view PhonePrefix = "phone:";

// A change the gate didn't take (or didn't save) is told, as the menu item's own dialog: the tray's
// check marks alone would leave the user guessing.
void tell_failure(App& app, base::Result<void> const& done, char const* title, std::string const& couldnt)
{
    if (!done && app.desktop != nullptr)
    {
        app.desktop->show_message(title, couldnt + ": " + done.error().message);
    }
}

} // namespace

std::string phone_id_from_menu_id(std::string_view id)
{
    return std::string(id.substr(std::min(id.size(), PhonePrefix.size())));
}

void on_tray_menu_event(App& app, std::string const& id)
{
    if (id == "checks")
    {
        show_main_window(app);
        app.events.emit("open-checks", nullptr);
    }
    else if (id == "open")
    {
        show_main_window(app);
    }
    else if (id == "quit")
    {
        if (app.desktop != nullptr)
        {
            app.desktop->exit(0);
        }
    }
    else
    {
        core::spawn_reported(app.executor, run_tray_action(app, id), "tray action");
    }
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> run_tray_action(App& app, std::string id)
{
    auto state = co_await copy_state(app);
    if (!state)
    {
        // The runtime is shutting down: nothing is started any more.
        co_return;
    }
    auto client = co_await open_gate_client(app, state->gate_port);
    std::optional<GateStatus> status;
    if (client)
    {
        // A gate that does not answer counts as no status; its text is dropped.
        if (auto answer = co_await client->status())
        {
            status = std::move(*answer);
        }
    }
    auto const labels = services::service_labels();

    // The refresh at the end shows what changed; a gate request that failed is told as well, the
    // others' results are dropped.
    if (id == "pause")
    {
        if (client)
        {
            bool const pause = status ? !status->paused : true;
            tell_failure(app,
                         co_await client->set_paused(pause),
                         PauseTitle,
                         pause ? "Couldn't pause remote access" : "Couldn't resume remote access");
        }
    }
    else if (id == "awake")
    {
        if (client)
        {
            bool const awake = status ? !status->keep_awake : false;
            tell_failure(app,
                         co_await client->set_keep_awake(awake),
                         AwakeTitle,
                         awake ? "Couldn't turn keep awake on" : "Couldn't turn keep awake off");
        }
    }
    else if (id == "restart:engine")
    {
        (void)app.services->restart(labels.engine);
    }
    else if (id == "restart:gate")
    {
        (void)app.services->restart(labels.gate);
    }
    else if (id == "restart:connector")
    {
        (void)app.services->restart(labels.connector);
    }
    else if (id.starts_with(PhonePrefix))
    {
        if (client)
        {
            tell_failure(app,
                         co_await client->remove_phone(phone_id_from_menu_id(id)),
                         RemovePhoneTitle,
                         "Couldn't remove this phone");
        }
    }
    else if (id == "diagnostics")
    {
        // The archive tells the user where it is, or nothing when it failed.
        (void)co_await diagnostics_bundle(app);
    }
    else if (id == "updates")
    {
        // The check tells the user what it found, dialogs included, before the tray is refreshed.
        co_await check_for_updates(app, true);
    }
    if (app.refresh_tray)
    {
        co_await app.refresh_tray(nullptr);
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
