#include "window/address_command.h"

#include "core/async.h"
#include "core/data_dir.h"
#include "services/address_setup.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// Releases the one-at-a-time flag however the set-up ends.
struct RunningFlag
{
    std::atomic<bool>& flag;
    ~RunningFlag() { flag.store(false); }
};

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::json>> address_get(App& app, AddressTiming timing)
{
    // The stable path, never a version folder an update may remove: the plan and the login items keep it.
    auto program = app.program_path();
    if (!program)
    {
        co_return tl::unexpected(program.error());
    }
    if (app.address_setup_running.exchange(true))
    {
        co_return base::fail(AddressBusy);
    }
    RunningFlag running{app.address_setup_running};

    // Each save merges only the set-up's own fields into the live record, so a projects folder or a
    // step recorded by another command while the set-up runs is neither lost nor overwritten.
    services::SaveSetupState save = [&app](core::State const& working) -> net::awaitable<base::Result<void>>
    {
        auto guard = co_await app.state_lock.lock();
        services::merge_setup_fields(app.state, working);
        co_return core::save_state(app.state, app.data.root / core::StateFile);
    };
    services::SetupContext context{
        *program,
        timing.probe_interval,
        timing.probe_limit,
        timing.engine_wait,
        *app.platform,
        app.engine_factory,
        *app.services,
        *app.secrets,
        app.data,
        save,
    };

    core::State working;
    {
        auto guard = co_await app.state_lock.lock();
        working = app.state;
    }
    auto progress = [&app](std::string const& stage)
    {
        app.events.emit("address-progress", stage);
    };
    auto address = co_await services::set_up_address(context, working, services::computer_name(), progress);
    {
        auto guard = co_await app.state_lock.lock();
        services::merge_setup_fields(app.state, working);
    }
    // Also after a failure: the key may have been stored before it.
    ++app.control_key_changes;
    if (!address)
    {
        co_return base::fail(address.error().sentence());
    }
    if (app.refresh_tray)
    {
        co_await app.refresh_tray(nullptr);
    }
    co_return nlohmann::json(*address);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
