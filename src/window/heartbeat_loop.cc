#include "window/heartbeat_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "services/service_manager.h"
#include "window/task_gate_client.h"
#include "window/turns.h"

namespace tillgrove::window
{

namespace net = boost::asio;

bool check_parts_current(core::DataDir const& data, services::Parts const& manifest, services::VersionProbes& probes)
{
    return services::outdated_parts(services::installed_versions(data, probes), manifest).empty();
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> heartbeat_loop(App& app, std::chrono::milliseconds period)
{
    auto* manager = dynamic_cast<services::SupervisorServiceManager*>(app.services.get());
    TaskGateClient gate(app);
    // Starting node to learn its version costs tens of milliseconds: asked again once its file changed.
    services::VersionProbes probes;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (std::uint64_t cycle = 0;; ++cycle)
    {
        if (cycle % PartsCheckEvery == 0)
        {
            bool current = true;
            try
            {
                auto check = [&app, &probes]
                {
                    return check_parts_current(app.data, app.parts_manifest(), probes);
                };
                current = co_await core::run_blocking(app.blocking.get_executor(), std::move(check));
            }
            catch (...)
            {
                // A check that could not finish never turns the tray to "needs attention" on its own.
                current = true;
            }
            app.parts_current.store(current);
        }
        if (manager != nullptr)
        {
            // Dropped: the next cycle tries again.
            (void)services::ensure_supervisor_running(*manager);
        }
        if (app.refresh_tray)
        {
            co_await app.refresh_tray(&gate);
        }
        if (!co_await wait_for_turn(pause, period))
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
