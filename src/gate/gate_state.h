#pragma once

// GateState: the gate's one shared record, built once at start-up and held through a shared_ptr by
// every connection task (as the shared_ptr to its serving part) and the heartbeat. Nothing replaces it
// while the process lives.
//
// Locks: one plain mutex per Locked field, held only to read, copy or change its record (and, for
// switches and phone_store, to save its file), never across a co_await. Order: phones_file before
// phone_store before live_connections before switches, never the reverse; pairing_state is never held
// together with another lock. last_seen, and a change whose save failed, are saved by record_saver's
// thread, not under the phone lock. The engine token has an asynchronous mutex of its own
// (engine_session).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "gate/engine_session.h"
#include "gate/http/engine_wait.h"
#include "gate/http/proxy_client.h"
#include "gate/http/serving.h"
#include "gate/keep_awake.h"
#include "gate/live_connections.h"
#include "gate/locked.h"
#include "gate/pairing_state.h"
#include "gate/phones.h"
#include "gate/record_saver.h"
#include "gate/settings.h"
#include "services/screen_probe.h"

namespace tillgrove::gate
{

inline constexpr std::chrono::seconds PairWait{120};

struct GateState
{
    GateState(std::string engine_url_,
              std::string control_key_,
              std::string engine_password_,
              std::filesystem::path const& data,
              std::uint16_t engine_port,
              std::vector<boost::asio::any_io_executor> const& contexts_,
              std::shared_ptr<platform::PowerApi> power,
              KeepAwakeTiming keep_awake_timing = {},
              core::Clock& clock_ = core::system_clock())
        : clock(clock_)
        , serving(contexts_)
        , engine_url(std::move(engine_url_))
        , control_key(std::move(control_key_))
        , engine_password(std::move(engine_password_))
        , phones_path(data / core::PhonesFile)
        , settings_path(data / core::GateFile)
        , novnc_dir(data / core::EngineFolder / "node_modules/@novnc/novnc")
        , engine_session(contexts_.front(), engine_url, engine_port, engine_password)
        , proxy_client(contexts_, engine_port, ProxyIdleLimit, clock)
        , keep_awake_holder{{}, KeepAwake(std::move(power), keep_awake_timing)}
    {
    }
    GateState(GateState const&) = delete;
    GateState& operator=(GateState const&) = delete;

    // The time phones are seen and paired at, pairing codes expire at, and engine connections have
    // been idle for.
    core::Clock& clock;
    // The contexts, connections and watches the accept loop serves phones with.
    Serving serving;
    // Counts removals of phones and pauses of the gate, each after it took effect, to order the engine's
    // answers after them: a request that saw the same count before its checks and after the engine
    // answered was never withdrawn meanwhile. Each context's watch counts the same withdrawals for the
    // standing of keys (ConnectionWatch::standing_withdrawals_).
    std::atomic<std::uint64_t> answer_withdrawals{0};
    std::string const engine_url; // "http://127.0.0.1:<engine port>"
    std::string const control_key;
    std::string const engine_password;
    std::filesystem::path const phones_path;
    std::filesystem::path const settings_path;
    std::filesystem::path const novnc_dir;
    // How long a pairing request waits for the user's decision; tests shorten it before serving.
    std::chrono::milliseconds pair_wait = PairWait;
    // The VNC server's port on 127.0.0.1; tests point it at their own server before serving.
    std::uint16_t vnc_port = services::VncPort;
    // The longest the engine may take to begin an answer; tests shorten it before serving.
    std::chrono::seconds engine_answer_deadline = EngineAnswerDeadline;

    Locked<PhoneStore> phone_store;
    // Held while phones.json is written, before the phone lock when both are taken.
    std::mutex phones_file;
    Locked<PairingState> pairing_state;
    EngineSession engine_session;
    ProxyClient proxy_client;
    Locked<LiveConnections> live_connections;
    Locked<KeepAwake> keep_awake_holder;
    Switches switches;
    // Last declared, so it ends before the records it saves. Wake it for a last_seen due; after a failed
    // save of a change, ask it to retry.
    RecordSaver record_saver{{
        [this] { return !save_due_phones(phone_store.mutex, phone_store.value, phones_file); },
        [this] { return !save_unsaved_settings(switches, settings_path); },
    }};
};

} // namespace tillgrove::gate
