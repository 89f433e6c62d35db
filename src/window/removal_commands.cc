#include "window/removal_commands.h"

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
    auto guard = co_await app.state_lock.lock();
    co_return app.state;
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
    auto state = co_await copy_of_state(app);
    services::RemovalContext context{*app.platform, *app.services, *app.secrets, app.data, std::move(state)};
    auto report = co_await services::run_uninstall(context, timing);
    if (app.desktop != nullptr)
    {
        app.desktop->show_message(RemovedTitle, RemovedText);
    }
    co_return nlohmann::json(std::move(report));
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
