/*
 * Loops on its executor. Each pass tries to start the supervisor when the service manager is the
 * supervisor's, refreshes the tray if a refresher is set, then waits HeartbeatPeriod. A wait that
 * ends with an error, such as cancellation, ends the loop.
 */
#include "window/heartbeat.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "services/service_manager.h"

namespace tillgrove::window
{

namespace net = boost::asio;

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> heartbeat_loop(App& app)
{
    // Cast once before the loop. With any other manager the pointer is null, and the supervisor
    // step is skipped on every pass.
    auto* manager = dynamic_cast<services::SupervisorServiceManager*>(app.services.get());
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        if (manager != nullptr)
        {
            // Dropped: the next cycle tries again.
            (void)services::ensure_supervisor_running(*manager);
        }
        if (app.refresh_tray)
        {
            co_await app.refresh_tray();
        }
        pause.expires_after(HeartbeatPeriod);
        auto [ec] = co_await pause.async_wait(core::use_nothrow);
        if (ec)
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
