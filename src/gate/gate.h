#pragma once

// The gate role: start-up in its fixed order, then an accept loop on each of its contexts, one per thread.

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "core/data_dir.h"
#include "platform/power.h"
#include "platform/secret_store.h"

namespace tillgrove::gate
{

struct GateState;
struct Serving;

struct StartedGate
{
    std::shared_ptr<GateState> state;
    // The part of the state the accept loop serves with, its requests going to the router; it keeps the
    // whole state alive.
    std::shared_ptr<Serving> serving;
    // A listener on each context, in the contexts' order: descriptors of the one socket listening on the
    // gate's port, so a new connection goes to the context that accepts it first.
    std::vector<boost::asio::ip::tcp::acceptor> listeners;
};

// How each context the gate serves phones on is made: run by one thread, and every socket used only by
// that thread (a connection is accepted on the context that serves it, and anything another thread
// does to it is posted), so the reactor's per-socket locks are left out. Posting from other threads
// still takes the scheduler's lock.
inline constexpr int PhoneContextHint = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;

// Start-up steps up to the accept loops: state.json, the two credentials, the listeners on 127.0.0.1,
// gate.json and keep-awake, phones.json, the engine clients, the router. The first failure ends it with
// the sentence that follows "The gate stopped: "; nothing after the failed step happens.
// Phone connections are served on `contexts` (at least one), each accepting on the one listening socket.
[[nodiscard]] base::Result<StartedGate> start_gate(std::span<boost::asio::io_context* const> contexts,
                                                   core::DataDir const& data,
                                                   platform::SecretStore& store,
                                                   std::shared_ptr<platform::PowerApi> power);

// The same with one context for everything.
[[nodiscard]] inline base::Result<StartedGate> start_gate(boost::asio::io_context& ioc,
                                                          core::DataDir const& data,
                                                          platform::SecretStore& store,
                                                          std::shared_ptr<platform::PowerApi> power)
{
    boost::asio::io_context* const one[] = {&ioc};
    return start_gate(one, data, store, std::move(power));
}

// Runs the gate and ends the process: exit code 1 after "The gate stopped: <reason>" on standard
// error. Writes nothing to standard output.
[[noreturn]] void run_gate(core::DataDir const& data);

} // namespace tillgrove::gate
