/*
 * Sets up the computer's public address as a chain of steps. It reads the platform token, then
 * picks and saves an engine port, plans the engine service, waits for it and ensures its account.
 * Next it makes the control key, picks and saves a gate port, plans the gate, registers the
 * computer and stores its tunnel token. Last it plans the connector, probes from outside until the
 * address answers, enables the login item and records the "address" step. The working state is
 * saved after each port or registration change, so a repeated call with the same state keeps what
 * was already chosen. Failures become SetupError values whose sentence() gives the user's text.
 */
#include "services/address_setup.h"

#include <array>
#include <span>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/crypto.h"
#include "core/data_dir.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/system.h"
#include "services/labels.h"
#include "services/local_ports.h"
#include "services/service_manager.h"
#include "services/supervisor_files.h"

namespace tillgrove::services
{

namespace net = boost::asio;

namespace
{

// The engine port asked of free_port when the state has none yet.
constexpr std::uint16_t PreferredEnginePort = 3101;

tl::unexpected<SetupError> other(std::string text)
{
    return tl::unexpected(SetupError{SetupErrorKind::Other, std::nullopt, std::nullopt, std::move(text)});
}

tl::unexpected<SetupError> failed(SetupErrorKind kind)
{
    return tl::unexpected(SetupError{kind, std::nullopt, std::nullopt, {}});
}

tl::unexpected<SetupError> platform_failed(core::PlatformError error)
{
    return tl::unexpected(SetupError{SetupErrorKind::Platform, std::nullopt, std::move(error), {}});
}

// Creates the logs folder and plans the service through the manager.
base::Result<void> install_service_spec(SetupContext& context, std::string const& label, std::string const& service)
{
    // The folder is made before the spec names a log file inside it; create_directories reports no
    // error when it already exists.
    auto const logs = context.data.root / core::LogsFolder;
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    ServiceSpec spec;
    spec.label = label;
    spec.service = service;
    // The service runs as "<program> run <service> <data folder>", the form run_role hands to
    // run_service with the data folder taken unchanged.
    spec.program = {context.program_path.string(), "run", service, core::lossy_utf8(context.data.root.string())};
    spec.log = logs / (service + ".log");
    return context.services.install(spec);
}

net::awaitable<base::Result<void, SetupError>> save(SetupContext& context, core::State const& working)
{
    // Only the save's message is kept, as an Other error.
    auto saved = co_await context.save(working);
    if (!saved)
    {
        co_return other(saved.error().message);
    }
    co_return base::Result<void, SetupError>{};
}

} // namespace

// Engine and Platform errors use their own sentence when the detail is present and fall back to
// text otherwise; Other always gives text.
std::string SetupError::sentence() const
{
    switch (kind)
    {
    case SetupErrorKind::Engine:
        return engine ? engine->sentence() : text;
    case SetupErrorKind::Platform:
        return platform ? platform->sentence() : text;
    case SetupErrorKind::NotReachable:
        return "Your address was created but can't be reached yet. Check your internet connection and try again.";
    case SetupErrorKind::EngineNotStarted:
        return "The engine didn't start. Try again, or restart this computer if it keeps happening.";
    case SetupErrorKind::NotSignedIn:
        return "You're signed out. Sign in again.";
    case SetupErrorKind::Other:
        break;
    }
    return text;
}

// Takes the first name, in computer_names' order, that is valid UTF-8; "My PC" when none is,
// including when the list is empty.
std::string computer_name()
{
    for (auto& name : platform::computer_names())
    {
        if (core::is_valid_utf8(name))
        {
            return std::move(name);
        }
    }
    return "My PC";
}

// An existing key is kept. Because get also gives none when the store fails, a failing store leads
// to set, which then reports the failure. A new key is 32 random bytes stored as hex.
base::Result<void> ensure_control_key(platform::SecretStore& secrets)
{
    if (secrets.get(ControlKeyName))
    {
        return {};
    }
    std::array<std::byte, 32> raw{};
    platform::random_bytes(raw);
    return secrets.set(ControlKeyName, core::hex(raw));
}

// Ports, id and hostname are copied even when empty in working, so they clear live's values; the
// "address" step is only ever added, never removed.
void merge_setup_fields(core::State& live, core::State const& working)
{
    live.engine_port = working.engine_port;
    live.gate_port = working.gate_port;
    live.computer_id = working.computer_id;
    live.hostname = working.hostname;
    if (core::has_step(working, "address"))
    {
        core::add_step(live, "address");
    }
}

// The data folder is moved into the returned saver, so the saver does not depend on the caller's
// copy.
SaveSetupState save_to_data_dir(core::DataDir data)
{
    return [data = std::move(data)](core::State const& working) -> net::awaitable<base::Result<void>>
    {
        co_return core::save_state(working, data.root / core::StateFile);
    };
}

namespace
{

using Step = base::Result<void, SetupError>;

// Steps of the engine: plan it, wait until it answers, make sure of its account.
net::awaitable<Step> start_engine(SetupContext& context, std::string const& label, std::uint16_t port)
{
    // The engine is planned before its client is made; a wait_ready that gives false becomes
    // EngineNotStarted, not an error with text.
    if (auto r = install_service_spec(context, label, "engine"); !r)
    {
        co_return other(r.error().message);
    }
    auto engine = context.engine_factory(port);
    if (!engine)
    {
        co_return other(engine.error().message);
    }
    if (!co_await (*engine)->wait_ready(context.engine_wait))
    {
        co_return failed(SetupErrorKind::EngineNotStarted);
    }
    auto account = co_await (*engine)->ensure_account(context.secrets);
    if (!account)
    {
        co_return tl::unexpected(SetupError{SetupErrorKind::Engine, account.error(), std::nullopt, {}});
    }
    co_return Step{};
}

// Registers the computer, stores its tunnel token and reports the gate's port again.
net::awaitable<base::Result<core::Registration, SetupError>>
register_here(SetupContext& context, std::string const& token, std::string const& name, std::uint16_t gate_port)
{
    // A failure after registration leaves the computer registered, and any stored tunnel token in
    // place; only this call's result reports the failure.
    auto registration = co_await context.platform.register_computer(token, core::register_body(name, gate_port));
    if (!registration)
    {
        co_return platform_failed(registration.error());
    }
    if (auto r = context.secrets.set(TunnelTokenName, registration->tunnel_token); !r)
    {
        co_return other(r.error().message);
    }
    auto ports = co_await context.platform.update_ports(token, registration->id, gate_port, std::nullopt);
    if (!ports)
    {
        co_return platform_failed(ports.error());
    }
    co_return std::move(*registration);
}

// Probes at once, then `probe_interval` after each answer of not reachable, until `probe_limit` has
// passed since the first probe.
net::awaitable<Step> wait_reachable(SetupContext& context, std::string const& token, std::string const& id)
{
    // The deadline counts from before the first probe, and it is only checked after an unreachable
    // answer, so at least one probe runs even with a zero limit. With a 60 s limit, a 5 s interval
    // and instant probes there are 13 probes, at 0, 5, …, 60 s.
    auto const deadline = std::chrono::steady_clock::now() + context.probe_limit;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        auto probe = co_await context.platform.probe(token, id);
        if (!probe)
        {
            co_return platform_failed(probe.error());
        }
        if (probe->reachable)
        {
            co_return Step{};
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            co_return failed(SetupErrorKind::NotReachable);
        }
        pause.expires_after(context.probe_interval);
        // A timer error, such as a cancelled wait, ends the wait as Other.
        auto [ec] = co_await pause.async_wait(core::use_nothrow);
        if (ec)
        {
            co_return other(ec.message());
        }
    }
}

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<std::string, SetupError>> set_up_address(SetupContext& context,
                                                                     core::State& working,
                                                                     std::string const& name,
                                                                     AddressProgressSink const& progress)
{
    // A missing token and a failing store both end here as NotSignedIn, since get cannot tell the
    // two apart.
    auto const token = context.secrets.get(PlatformTokenName);
    if (!token)
    {
        co_return failed(SetupErrorKind::NotSignedIn);
    }

    // The engine port is chosen once and saved before the engine is planned, so a retry plans the
    // same port.
    if (!working.engine_port)
    {
        working.engine_port = free_port(PreferredEnginePort);
    }
    auto const engine_port = *working.engine_port;
    if (auto r = co_await save(context, working); !r)
    {
        co_return tl::unexpected(r.error());
    }

    auto const labels = service_labels();
    progress("Starting the engine");
    if (auto r = co_await start_engine(context, labels.engine, engine_port); !r)
    {
        co_return tl::unexpected(r.error());
    }

    progress("Starting the helper");
    if (auto r = ensure_control_key(context.secrets); !r)
    {
        co_return other(r.error().message);
    }
    if (!working.gate_port)
    {
        // When pick_gate_port finds nothing in GatePortFirst..GatePortLast, free_port(0) decides
        // the port.
        auto picked = pick_gate_port(GatePortFirst, GatePortLast, engine_port);
        working.gate_port = picked ? *picked : free_port(0);
    }
    auto const gate_port = *working.gate_port;
    if (auto r = co_await save(context, working); !r)
    {
        co_return tl::unexpected(r.error());
    }
    if (auto r = install_service_spec(context, labels.gate, "gate"); !r)
    {
        co_return other(r.error().message);
    }

    progress("Creating your address");
    auto registration = co_await register_here(context, *token, name, gate_port);
    if (!registration)
    {
        co_return tl::unexpected(registration.error());
    }
    // The registration is saved before reachability is known; the "address" step is added only
    // after the probe succeeds and the login item is enabled.
    working.computer_id = registration->id;
    working.hostname = registration->hostname;
    if (auto r = co_await save(context, working); !r)
    {
        co_return tl::unexpected(r.error());
    }

    progress("Starting the connector");
    if (auto r = install_service_spec(context, labels.connector, "connector"); !r)
    {
        co_return other(r.error().message);
    }

    progress("Testing from outside your network");
    if (auto r = co_await wait_reachable(context, *token, registration->id); !r)
    {
        co_return tl::unexpected(r.error());
    }

    // The login item is enabled only once the address answers from outside, so a failed setup does
    // not start the program at login.
    if (auto r = context.services.enable_login_item(app_label(), context.program_path); !r)
    {
        co_return other(r.error().message);
    }
    core::add_step(working, "address");
    if (auto r = co_await save(context, working); !r)
    {
        co_return tl::unexpected(r.error());
    }
    co_return registration->hostname;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::services
