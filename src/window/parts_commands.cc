#include "window/parts_commands.h"

#include <algorithm>
#include <exception>

#include "core/async.h"
#include "core/data_dir.h"
#include "services/labels.h"
#include "services/service_manager.h"

namespace tillgrove::window
{

namespace net = boost::asio;

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<void>> install_parts_reporting(App& app)
{
    // Named before the co_await: GCC 12 destroys a temporary passed into a co_await twice.
    services::InstallProgressSink const sink = [&app](services::InstallProgress const& p)
    {
        app.events.emit("install-progress", nlohmann::ordered_json{{"part", p.part}, {"message", p.message}});
    };
    auto const manifest = app.parts_manifest();
    services::InstallOptions const options{app.blocking.get_executor()};
    auto installed = co_await services::install_parts(app.data, manifest, sink, options);
    if (!installed)
    {
        co_return base::fail(installed.error().message());
    }
    co_return base::Result<void>{};
}
TG_FRAME_DELETE_WARNING_ON

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::json>> parts_install(App& app)
{
    if (auto installed = co_await install_parts_reporting(app); !installed)
    {
        co_return tl::unexpected(installed.error());
    }
    auto guard = co_await app.state_lock.lock();
    core::add_step(app.state, "install");
    if (auto saved = core::save_state(app.state, app.data.root / core::StateFile); !saved)
    {
        co_return tl::unexpected(saved.error());
    }
    co_return nlohmann::json(nullptr);
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::json>> parts_installed(App& app)
{
    services::InstalledVersions versions;
    try
    {
        auto probe = [&data = app.data]
        {
            return services::installed_versions(data);
        };
        versions = co_await core::run_blocking(app.blocking.get_executor(), std::move(probe));
    }
    catch (std::exception const&)
    {
        // A probe that ended abnormally reads as nothing installed.
    }
    auto const manifest = app.parts_manifest();
    // With nothing installed every part is outdated: the manifest's parts in their order.
    auto const outdated = services::outdated_parts(versions, manifest);
    auto answer = nlohmann::json::array();
    for (auto const& part : services::outdated_parts({}, manifest))
    {
        if (std::find(outdated.begin(), outdated.end(), part) == outdated.end())
        {
            answer.push_back(part);
        }
    }
    co_return answer;
}
TG_FRAME_DELETE_WARNING_ON

net::awaitable<void> refresh_parts_on_start(App& app)
{
    core::State state;
    {
        auto guard = co_await app.state_lock.lock();
        state = app.state;
    }
    services::InstallOptions const options{app.blocking.get_executor()};
    services::InstalledVersions versions;
    try
    {
        auto probe = [&data = app.data]
        {
            return services::installed_versions(data);
        };
        versions = co_await core::run_blocking(options.blocking, std::move(probe));
    }
    catch (std::exception const&)
    {
        // A probe that ended abnormally counts as nothing installed: every part is then outdated.
    }
    auto const manifest = app.parts_manifest();
    if (!core::has_step(state, "install") || services::outdated_parts(versions, manifest).empty())
    {
        co_return;
    }
    services::InstallProgressSink const silent = [](services::InstallProgress const&) {
    };
    auto installed = co_await services::install_parts(app.data, manifest, silent, options);
    if (!installed)
    {
        app.parts_current.store(false);
        co_return;
    }
    if (!state.computer_id)
    {
        co_return;
    }
    auto const labels = services::service_labels();
    for (auto const* label : {&labels.engine, &labels.gate, &labels.connector})
    {
        // A request that can't be written leaves that service on its old parts until its next start;
        // the others are still asked.
        (void)app.services->restart(*label);
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
