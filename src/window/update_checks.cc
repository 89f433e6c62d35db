#include "window/update_checks.h"

#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/minisign.h"
#include "platform/process.h"
#include "platform/program_versions.h"
#include "window/updater.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// The updater as the configuration gives it; a build without one, or with a key that is not a
// minisign key, fails like a check.
base::Result<core::UpdaterSettings> updater(App const& app)
{
    auto settings = app.desktop->updater_settings();
    if (!settings)
    {
        return base::fail(base::ErrorCode::Unavailable, "This program has no updater configured.");
    }
    if (auto key = core::parse_minisign_key(settings->pubkey); !key)
    {
        return tl::unexpected(key.error());
    }
    return *settings;
}

// Installs the accepted offer, then hands over to the new version. Gives the error of a failed
// install; after a successful one the application is ending.
net::awaitable<base::Result<void>>
take_update(App& app, core::UpdaterSettings const& settings, UpdateOffer const& offer)
{
    // A second accepted offer waits here; when the first succeeded the application is ending.
    auto guard = co_await app.update_lock.lock();
    if (auto r = co_await install_update(app, settings, offer); !r)
    {
        co_return r;
    }
    auto program = app.program_path();
    if (!program)
    {
        co_return tl::unexpected(program.error());
    }
    platform::ProcessSpec spec;
    spec.program = *program;
    spec.args = app.program_args;
    spec.env = {{platform::UpdatedFromVariable, std::to_string(platform::current_process_id())}};
    if (auto r = platform::start_detached(spec); !r)
    {
        // The new version is in place: the shell's restart starts it in this process instead, and
        // returns only when that failed too.
        app.desktop->restart();
        co_return base::fail("The updated program could not be started: " + r.error().message);
    }
    app.desktop->exit(0);
    co_return base::Result<void>{};
}

// Version folders that earlier updates left behind, once nothing runs them any more.
net::awaitable<void> remove_old_versions(App& app)
{
    auto program = app.program_path();
    if (!program)
    {
        co_return;
    }
    auto sweep = [path = *program]
    {
        platform::remove_unused_versions(path);
        return true;
    };
    (void)co_await core::run_blocking(app.blocking.get_executor(), std::move(sweep));
}

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> check_for_updates(App& app, bool manual)
{
    auto& desktop = *app.desktop;
    auto settings = updater(app);
    std::optional<UpdateOffer> offer;
    if (settings)
    {
        auto found = co_await check_update(*settings);
        if (!found)
        {
            settings = tl::unexpected(found.error());
        }
        else
        {
            offer = std::move(*found);
        }
    }
    if (!settings)
    {
        if (manual)
        {
            desktop.show_message(CheckTitle, "Couldn't check for updates: " + settings.error().message);
        }
        co_return;
    }
    if (!offer)
    {
        if (manual)
        {
            desktop.show_message(CheckTitle, UpToDateText);
        }
        co_return;
    }
    bool const accepted = co_await desktop.ask(
        OfferTitle,
        "Version " + offer->version + " is ready. Tillgrove restarts to finish; your services keep running.",
        "Restart",
        "Later");
    if (!accepted)
    {
        co_return;
    }
    if (auto r = co_await take_update(app, *settings, *offer); !r)
    {
        desktop.show_message(FailedTitle, "Couldn't install the update: " + r.error().message);
    }
}

net::awaitable<void> update_loop(App& app, UpdateTiming timing)
{
    // The version this one replaced has ended by now; a supervisor started from an older one may
    // still run it, so the daily checks look again.
    co_await remove_old_versions(app);
    net::steady_timer pause(co_await net::this_coro::executor);
    pause.expires_after(timing.first);
    for (;;)
    {
        auto [ec] = co_await pause.async_wait(core::use_nothrow);
        if (ec)
        {
            co_return;
        }
        co_await remove_old_versions(app);
        co_await check_for_updates(app, false);
        pause.expires_after(timing.interval);
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
