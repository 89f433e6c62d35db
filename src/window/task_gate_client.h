#pragma once

// The gate client of one background task, kept across its turns: one loopback HTTP client (its
// connection to the gate, on the executor of the task's first turn with a key; see
// core/loopback_http_client.h) for the task's life, so a turn wakes no other thread, and the control
// key read from the store only when it may have changed: at the first turn with a gate port, after
// `app.control_key_changes` moved (the address set-up, start over), after the gate refused the key
// (401), and while the store gave none. The store is read on `app.blocking`. An answer whose text is
// the last one's is not parsed again. Not shared between tasks: one turn at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http_client.h"
#include "window/app.h"
#include "window/gate_client.h"
#include "window/gate_records.h"

namespace tillgrove::window
{

class TaskGateClient
{
  public:
    explicit TaskGateClient(App& app, std::chrono::milliseconds deadline = GateDeadline);

    // The gate's status on `port` (from the turn's copy of the state), or none without a port or a
    // control key, or when the gate does not answer.
    [[nodiscard]] boost::asio::awaitable<std::optional<GateStatus>> status(std::optional<std::uint16_t> port);

  private:
    App& app_;
    std::chrono::milliseconds deadline_;
    std::shared_ptr<core::HttpClient> http_;
    std::optional<std::string> key_;
    // `app.control_key_changes` as it was when `key_` was read.
    std::uint64_t key_read_at_ = 0;
    // The last status answer's text and what was read from it.
    std::optional<std::string> status_text_;
    GateStatus status_;
};

} // namespace tillgrove::window
