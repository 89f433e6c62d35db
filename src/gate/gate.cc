#include "gate/gate.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/loopback_listener.h"
#include "core/state.h"
#include "gate/gate_state.h"
#include "gate/heartbeat.h"
#include "gate/http/connection.h"
#include "gate/http/connection_watch.h"
#include "gate/http/engine_wait.h"
#include "gate/http/serving.h"
#include "gate/routes/router.h"
#include "platform/net.h"
#include "platform/secret_store.h"
#include "platform/system.h"

namespace tillgrove::gate
{

namespace net = boost::asio;

namespace
{

[[noreturn]] void stop_with(std::string const& reason)
{
    std::fprintf(stderr, "The gate stopped: %s\n", reason.c_str());
    std::fflush(stderr);
    // The keep-awake thread and the runtime's threads end with the process; nothing needs unwinding.
    std::_Exit(1);
}

// The last save of a gate asked to stop: a change that stands in memory because its save failed is
// saved now, or said to be lost with the process.
void save_before_stop(GateState& state)
{
    auto const report = [](char const* file, base::Result<void> const& saved)
    {
        if (!saved)
        {
            std::fprintf(stderr,
                         "The gate stopped before a change could be saved to %s: %s\n",
                         file,
                         saved.error().message.c_str());
        }
    };
    report(core::PhonesFile, save_due_phones(state.phone_store.mutex, state.phone_store.value, state.phones_file));
    report(core::GateFile, save_unsaved_settings(state.switches, state.settings_path));
    std::fflush(stderr);
}

// One listener on 127.0.0.1 and the port, registered on each context by a descriptor of its own: every
// context waits on the one socket and accepts what it gets to first, so a connection is accepted on the
// context that serves it. The port is not shared: the listener is refused while anything else listens
// there, another gate included, and nothing that listens later takes a share of its connections.
// SO_REUSEADDR lets a restarted gate bind while its predecessor's connections linger in TIME_WAIT. A
// context the system gives no descriptor or registration for is left without a listener. Each
// registration is made exclusive, so a new connection wakes one or more idle contexts rather than all
// of them only for the rest to find nothing to accept; where that can't be done the gate says why once,
// on standard error, and serves all the same with every context woken. A new connection is taken only
// once its first bytes have come, or FirstBytesWait after it was made: a fresh request's head is then
// there as it is admitted, and connections that send nothing wait in the system's queue, not among the
// gate's (past the cap they would otherwise take the room in flight that fresh requests need); where
// that can't be done the gate says so once too.
base::Result<std::vector<net::ip::tcp::acceptor>> listen_on(std::span<net::io_context* const> contexts,
                                                            std::uint16_t port)
{
    std::vector<net::ip::tcp::acceptor> listeners;
    listeners.reserve(contexts.size());
    auto& first = listeners.emplace_back(*contexts.front());
    if (auto const ec = core::listen_on_loopback(first, port, net::socket_base::max_listen_connections))
    {
        return base::fail("Port " + std::to_string(port) + " is taken: " + ec.message());
    }
    auto const socket = first.native_handle();
    if (auto deferred = platform::accept_after_first_bytes(socket, FirstBytesWait); !deferred)
    {
        std::fprintf(stderr,
                     "The gate takes in connections that have sent nothing yet: its listener couldn't be made to "
                     "wait for their first bytes, as %s.\n",
                     deferred.error().message.c_str());
    }
    std::optional<std::string> not_exclusive;
    auto const wake_one = [&not_exclusive](int descriptor)
    {
        if (auto made = platform::wake_one_for_accepts(descriptor); !made && !not_exclusive)
        {
            not_exclusive = made.error().message;
        }
    };
    wake_one(socket);
    for (auto* context : contexts.subspan(1))
    {
        auto const descriptor = platform::another_descriptor(socket);
        if (descriptor < 0)
        {
            break;
        }
        net::ip::tcp::acceptor listener(*context);
        boost::system::error_code ec;
        listener.assign(net::ip::tcp::v4(), descriptor, ec);
        if (ec)
        {
            // The descriptor stays open: the socket it names is open for the gate's life anyway.
            break;
        }
        wake_one(descriptor);
        listeners.push_back(std::move(listener));
    }
    if (not_exclusive)
    {
        std::fprintf(stderr,
                     "Every idle thread of the gate wakes for each new connection: its listener couldn't be made "
                     "exclusive, as %s.\n",
                     not_exclusive->c_str());
    }
    return listeners;
}

// A whole number up to `most` that builds carrying tests read from the variable `name`; nothing when it
// is unset or anything else.
[[maybe_unused]] std::optional<unsigned long> test_build_number(char const* name, unsigned long most)
{
    auto const given = platform::environment_variable(name);
    if (!given || given->empty())
    {
        return std::nullopt;
    }
    unsigned long value = 0;
    auto const end = given->data() + given->size();
    auto const [read_to, error] = std::from_chars(given->data(), end, value);
    if (error != std::errc{} || read_to != end || value > most)
    {
        return std::nullopt;
    }
    return value;
}

// The wait between heartbeat reports. Builds that carry tests let TILLGROVE_HEARTBEAT_INTERVAL_MS
// shorten it, so that a test can watch several reports of the real gate; other builds always wait the
// minute.
std::chrono::milliseconds heartbeat_interval()
{
#ifdef TG_HEARTBEAT_INTERVAL_OVERRIDE
    if (auto const given = test_build_number("TILLGROVE_HEARTBEAT_INTERVAL_MS", 999'999'999))
    {
        return std::chrono::milliseconds(*given);
    }
#endif
    return HeartbeatInterval;
}

// How often keep-awake renews its request. Builds that carry tests let TILLGROVE_KEEP_AWAKE_RENEWAL_MS
// shorten it, so that a test can see a silent logind asked again; other builds always renew each minute.
KeepAwakeTiming keep_awake_timing()
{
#ifdef TG_KEEP_AWAKE_RENEWAL_OVERRIDE
    if (auto const given = test_build_number("TILLGROVE_KEEP_AWAKE_RENEWAL_MS", 999'999'999); given && *given > 0)
    {
        return KeepAwakeTiming{std::chrono::milliseconds(*given), 1};
    }
#endif
    return KeepAwakeTiming{};
}

// The longest the engine may take to begin an answer. Builds that carry tests let
// TILLGROVE_ENGINE_ANSWER_SECONDS shorten it, so that a test can see a stalled engine cut off; other
// builds always give it EngineAnswerDeadline.
std::chrono::seconds engine_answer_deadline()
{
#ifdef TG_ENGINE_ANSWER_DEADLINE_OVERRIDE
    if (auto const given = test_build_number("TILLGROVE_ENGINE_ANSWER_SECONDS", 99'999); given && *given > 0)
    {
        return std::chrono::seconds(*given);
    }
#endif
    return EngineAnswerDeadline;
}

// The VNC server's port. Builds that carry tests let TILLGROVE_VNC_PORT name another, so that a test
// can bridge the real gate to a server of its own; other builds always use 5900.
std::uint16_t vnc_port()
{
#ifdef TG_VNC_PORT_OVERRIDE
    if (auto const given = test_build_number("TILLGROVE_VNC_PORT", 65535))
    {
        return static_cast<std::uint16_t>(*given);
    }
#endif
    return services::VncPort;
}

} // namespace

base::Result<StartedGate> start_gate(std::span<net::io_context* const> contexts,
                                     core::DataDir const& data,
                                     platform::SecretStore& store,
                                     std::shared_ptr<platform::PowerApi> power)
{
    auto const state_file = core::load_state(data.root / core::StateFile);
    auto control_key = store.get("control-key");
    if (!control_key)
    {
        return base::fail("There is no control key yet.");
    }
    auto engine_password = store.get("engine-password");
    if (!engine_password)
    {
        return base::fail("There is no engine account yet.");
    }
    auto listeners = listen_on(contexts, state_file.gate_port.value_or(core::DefaultGatePort));
    if (!listeners)
    {
        return tl::unexpected(listeners.error());
    }
    auto const engine_port = state_file.engine_port.value_or(core::DefaultEnginePort);
    std::vector<net::any_io_executor> executors;
    for (auto* context : contexts)
    {
        executors.emplace_back(context->get_executor());
    }
    auto state = std::make_shared<GateState>("http://127.0.0.1:" + std::to_string(engine_port),
                                             std::move(*control_key),
                                             std::move(*engine_password),
                                             data.root,
                                             engine_port,
                                             executors,
                                             std::move(power),
                                             keep_awake_timing());
    // gate.json, keep-awake and phones.json in that order; no lock is needed before the state is shared.
    state->switches.value = core::read_gate_settings(state->settings_path);
    set_keep_awake(state->keep_awake_holder.value, state->switches.value.keep_awake);
    state->phone_store.value = load_phones(state->phones_path);
    // The handler is held by the state it routes with: a reference is enough.
    state->serving.handle_request = [&routed = *state](Exchange& exchange)
    {
        return route_request(routed, exchange);
    };
    std::shared_ptr<Serving> serving(state, &state->serving);
    return StartedGate{std::move(state), std::move(serving), std::move(*listeners)};
}

void run_gate(core::DataDir const& data)
{
    // One context per thread, each told it has one thread: a connection's steps then never pass
    // through a queue shared by every thread nor wake another thread (one shared context cost more
    // than twice the CPU per request). The first context also runs the listener and the gate's tasks.
    auto const count = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> owned;
    std::vector<net::io_context*> contexts;
    // A context without connections yet must not return from run().
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    for (unsigned i = 0; i < count; ++i)
    {
        contexts.push_back(owned.emplace_back(std::make_unique<net::io_context>(PhoneContextHint)).get());
        keep_running.push_back(net::make_work_guard(*contexts.back()));
    }
    auto& main_context = *contexts.front();

    // Every phone connection takes a descriptor, most of them two: the cap follows the limit.
    auto const descriptors = platform::raise_descriptor_limit();
    auto store = platform::make_system_secret_store();
    auto started = start_gate(contexts, data, *store, platform::make_system_power());
    if (!started)
    {
        stop_with(started.error().message);
    }
    auto state = started->state;
    auto serving = started->serving;
    serving->connection_cap = connection_cap_for(descriptors);
    state->vnc_port = vnc_port();
    state->engine_answer_deadline = engine_answer_deadline();
    auto listeners = std::make_shared<std::vector<net::ip::tcp::acceptor>>(std::move(started->listeners));

    // Before the first accept; it lives as long as the process.
    HeartbeatThread heartbeat(data, *store, state, heartbeat_interval());

    // A logout, a service manager or Ctrl-C: the gate ends as the signal would end it, after its last save.
    net::signal_set stop_signals(main_context, SIGTERM, SIGINT);
    stop_signals.async_wait(
        [state](boost::system::error_code const& ec, int signal)
        {
            if (ec)
            {
                return;
            }
            save_before_stop(*state);
            std::signal(signal, SIG_DFL);
            std::raise(signal);
            std::_Exit(128 + signal);
        });

    start_deadline_checks(serving);
    for (std::size_t i = 0; i < listeners->size(); ++i)
    {
        net::co_spawn(
            *contexts[i],
            [serving, listeners, i]() -> net::awaitable<base::Error>
            { co_return co_await accept_loop(serving, i, (*listeners)[i]); },
            [](std::exception_ptr const& e, base::Error const& error)
            { stop_with(e ? std::string("the accept loop failed unexpectedly") : error.message); });
    }

    std::vector<std::thread> workers;
    workers.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i)
    {
        workers.emplace_back([context = contexts[i]] { context->run(); });
    }
    main_context.run();
    // The work guards keep run() going until stop_with ends the process; exit code 0 is therefore
    // unreachable in practice.
    for (auto& w : workers)
    {
        w.join();
    }
    std::_Exit(0);
}

} // namespace tillgrove::gate
