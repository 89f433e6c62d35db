#include "window/tray_refresh.h"

#include <chrono>
#include <utility>

#include "core/async.h"
#include "window/state_access.h"
#include "window/task_gate_client.h"

namespace tillgrove::window
{

namespace net = boost::asio;

TrayGateStatus tray_status(GateStatus const& status)
{
    TrayGateStatus out;
    out.paused = status.paused;
    out.signed_out = status.signed_out;
    out.keep_awake = status.keep_awake;
    for (auto const& phone : status.phones)
    {
        out.phones.push_back(TrayPhone{phone.id, phone.name, phone.last_seen});
    }
    return out;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> refresh_tray(App& app, TaskGateClient* gate)
{
    auto state = co_await copy_state(app);
    if (!state)
    {
        // The runtime is shutting down: there is no tray left to refresh.
        co_return;
    }
    std::optional<TrayGateStatus> status;
    TaskGateClient own(app);
    auto& client = gate != nullptr ? *gate : own;
    // A gate that does not answer counts as no status.
    if (auto answer = co_await client.status(state->gate_port))
    {
        status = tray_status(*answer);
    }
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto const now = seconds > 0 ? static_cast<std::uint64_t>(seconds) : std::uint64_t{0};
    auto model = tray_model(status, *app.services, *state, now, app.parts_current.load());

    std::lock_guard lock(app.tray_lock);
    if (app.tray_shown == model)
    {
        co_return;
    }
    if (app.desktop != nullptr)
    {
        // Each setter queues its change on its own, so a failing one never keeps the others from it.
        app.desktop->set_tray_menu(build_tray_menu(model));
        app.desktop->set_tray_level(model.level);
        app.desktop->set_tray_tooltip(tray_tooltip(model));
    }
    app.tray_shown = std::move(model);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
