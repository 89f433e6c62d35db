#include "gate/heartbeat.h"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/state.h"
#include "gate/gate_state.h"
#include "gate/phones.h"
#include "gate/settings.h"
#include "services/labels.h"
#include "services/parts.h"

namespace tillgrove::gate
{

namespace net = boost::asio;

namespace
{

bool cancelled(net::cancellation_state const& state)
{
    return state.cancelled() != net::cancellation_type::none;
}

} // namespace

core::VersionMap heartbeat_health(services::ServiceManager& services, std::size_t phones)
{
    auto const labels = services::service_labels();
    auto const word = [&](std::string const& label)
    {
        return services.is_running(label) ? "running" : "stopped";
    };
    core::VersionMap health;
    health["engine"] = word(labels.engine);
    health["connector"] = word(labels.connector);
    health["gate"] = word(labels.gate);
    health["phones"] = std::to_string(phones);
    return health;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<std::optional<core::PlatformResult<void>>> send_heartbeat(HeartbeatSources& sources, GateState& state)
{
    auto const setup = core::load_state(sources.data.root / core::StateFile);
    auto const phones = list_phones(state.phone_store).size();
    auto token = sources.secrets.get("platform-token");
    if (!token || !setup.computer_id)
    {
        co_return std::nullopt;
    }
    auto versions = services::installed_versions(sources.data, sources.probes);
    auto health = heartbeat_health(sources.services, phones);
    co_return co_await sources.platform.heartbeat(
        std::move(*token), *setup.computer_id, std::move(versions), std::move(health));
}

net::awaitable<void> gate_heartbeat(core::DataDir data,
                                    platform::SecretStore& secrets,
                                    std::shared_ptr<GateState> state,
                                    std::chrono::milliseconds interval)
{
    // A stop ends the task between steps instead of throwing out of it.
    co_await net::this_coro::throw_if_cancelled(false);
    auto platform = core::platform_from_env();
    if (!platform)
    {
        // Only a client that can't be made at all: the gate serves on, unreported.
        co_return;
    }
    // The service states come from the folder the data-folder rule gives the other roles (where the
    // supervisor writes its status), which need not be the folder the gate was started with.
    auto const resolved = core::data_dir();
    services::SupervisorServiceManager services(resolved.root / core::SupervisorFolder, resolved.root);
    HeartbeatSources sources{std::move(data), secrets, **platform, services, {}};
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;)
    {
        auto const outcome = co_await send_heartbeat(sources, *state);
        if (cancelled(co_await net::this_coro::cancellation_state))
        {
            co_return;
        }
        apply_heartbeat(*state, outcome);
        // Counted from the end of the pass, so a slow pass never makes reports bunch up.
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(core::use_nothrow);
        if (ec || cancelled(co_await net::this_coro::cancellation_state))
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

void apply_heartbeat(GateState& state, std::optional<core::PlatformResult<void>> const& outcome)
{
    if (!outcome)
    {
        return;
    }
    if (!*outcome && outcome->error().kind != core::PlatformErrorKind::SignedOut)
    {
        // Any other failure says nothing about the token: the switch keeps its value until a later pass.
        return;
    }
    // A report taken clears the flag, a refusal as signed out sets it. The heartbeat has nobody to tell
    // of a failed save: the record saver writes it once it can.
    if (!set_gate_flag(state.switches, state.settings_path, !*outcome))
    {
        state.record_saver.retry_later();
    }
}

HeartbeatThread::HeartbeatThread(core::DataDir data,
                                 platform::SecretStore& secrets,
                                 std::shared_ptr<GateState> state,
                                 std::chrono::milliseconds interval)
{
    net::co_spawn(context_,
                  gate_heartbeat(std::move(data), secrets, std::move(state), interval),
                  net::bind_cancellation_slot(stop_.slot(),
                                              [](std::exception_ptr const& e)
                                              {
                                                  if (e)
                                                  {
                                                      std::fputs("bug: the heartbeat ended with an exception\n",
                                                                 stderr);
                                                  }
                                              }));
    thread_ = std::thread([this] { context_.run(); });
}

// NOLINTNEXTLINE(bugprone-exception-escape): join throws only for a thread not joinable; this one always is
HeartbeatThread::~HeartbeatThread()
{
    // The signal belongs to the context's thread; the task ends at its next step and run() returns.
    net::post(context_, [this] { stop_.emit(net::cancellation_type::all); });
    thread_.join();
}

} // namespace tillgrove::gate
