/*
 * Implements the commands of the stay-reachable and remote-screen steps. awake_status reads the
 * gate's keep-awake switch and asks the supervisor about three services and the login item. When
 * all four hold, it records "awake" through mutate_state. screen_check records "screen" only after
 * the VNC probe answers. screen_skip records "screen-skipped" without any probe.
 */
#include "window/awake_commands.h"

#include "core/async.h"
#include "services/labels.h"
#include "services/screen_probe.h"
#include "services/service_manager.h"
#include "window/gate_client.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::ordered_json>> awake_status(App& app)
{
    auto const labels = services::service_labels();
    // Defaults to true, so an unreachable gate or a failed status call answers as on.
    bool keep_awake = true;
    if (auto gate = co_await gate_client_from_app(app))
    {
        if (auto status = co_await gate->status())
        {
            keep_awake = status->keep_awake;
        }
    }
    bool const engine = app.services->is_running(labels.engine);
    bool const connector = app.services->is_running(labels.connector);
    bool const gate = app.services->is_running(labels.gate);
    bool const login_item = app.services->login_item_enabled(services::app_label());
    // All four must hold. For example, a stopped connector leaves the step unrecorded, but the
    // answer still reports every field.
    if (engine && connector && gate && login_item)
    {
        auto saved = co_await mutate_state(app, [](core::State& state) { core::add_step(state, "awake"); });
        if (!saved)
        {
            co_return tl::unexpected(saved.error());
        }
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["engine"] = engine;
    answer["connector"] = connector;
    answer["gate"] = gate;
    answer["login_item"] = login_item;
    answer["keep_awake"] = keep_awake;
    co_return answer;
}

net::awaitable<base::Result<void>> awake_set(App& app, bool on)
{
    // A failed connection to the gate is returned as the command's error.
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    co_return co_await gate->set_keep_awake(on);
}

net::awaitable<base::Result<nlohmann::json>> screen_check(App& app)
{
    // No answer from the probe gives false, not an error, and leaves the state untouched.
    if (!co_await services::screen_answers(services::VncPort))
    {
        co_return nlohmann::json(false);
    }
    auto saved = co_await mutate_state(app, [](core::State& state) { core::add_step(state, "screen"); });
    if (!saved)
    {
        co_return tl::unexpected(saved.error());
    }
    co_return nlohmann::json(true);
}

net::awaitable<base::Result<void>> screen_skip(App& app)
{
    co_return co_await mutate_state(app, [](core::State& state) { core::add_step(state, "screen-skipped"); });
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
