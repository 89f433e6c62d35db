/*
 * Both accessors take app.state_lock first and fail with StateLockLost when the guard comes back
 * without ownership. copy_state releases the lock on return, while mutate_state keeps it through
 * both the change and the save, so no other change can slip in between them.
 */
#include "window/state_access.h"

#include "core/async.h"
#include "core/data_dir.h"

namespace tillgrove::window
{

namespace net = boost::asio;

std::filesystem::path state_file(App const& app)
{
    return app.data.root / core::StateFile;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<core::State>> copy_state(App& app)
{
    auto guard = co_await app.state_lock.lock();
    if (!guard.owns_lock())
    {
        co_return base::fail(base::ErrorCode::Unavailable, StateLockLost);
    }
    co_return app.state;
}

net::awaitable<base::Result<void>> mutate_state(App& app, std::function<void(core::State&)> change)
{
    auto guard = co_await app.state_lock.lock();
    if (!guard.owns_lock())
    {
        co_return base::fail(base::ErrorCode::Unavailable, StateLockLost);
    }
    change(app.state);
    co_return core::save_state(app.state, state_file(app));
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
