#pragma once

// The window role's client of the gate's control API on 127.0.0.1 ("/__tillgrove/control"), which
// reads the records of window/gate_records.h. A command builds a client for its use and drops it
// afterwards; a background task keeps one across its turns (window/task_gate_client.h). Its three
// sentences (NeedAddress, GateDown and the status error) are the only words in which the window role
// reports trouble with the gate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http_client.h"
#include "platform/secret_store.h"
#include "window/app.h"
#include "window/gate_records.h"

namespace tillgrove::window
{

inline constexpr char const* NeedAddress = "Get this computer's address first.";
inline constexpr char const* GateDown = "Tillgrove's gate isn't running. Use Run all checks to fix it.";
inline constexpr std::chrono::milliseconds GateDeadline{5'000};

// The standard reason phrase of a status, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// "The gate answered with an error (401 Unauthorized)." for a status outside 2xx.
[[nodiscard]] std::string gate_status_error(unsigned status);

// One use of the control API. Not shared between tasks; any number may send at once.
class GateClient
{
  public:
    // A client for the gate on `port` with the stored "control-key". None without a port (no default
    // port is assumed), without a key (or when the store fails), or when no HTTP client can be made.
    [[nodiscard]] static std::optional<GateClient> open(std::optional<std::uint16_t> port,
                                                        platform::SecretStore& secrets,
                                                        std::chrono::milliseconds deadline = GateDeadline);

    // "http://127.0.0.1:<port>/__tillgrove/control"
    std::string const& base_url() const { return base_url_; }

    // Sends `method` to base_url + "/" + path with the control key, and `body` as compact JSON.
    // Gives the 2xx answer's JSON value (null when the body is empty or not one JSON value), else
    // GateDown for any failure before the status arrived, or gate_status_error for a status outside
    // 2xx (the gate's body is never shown).
    [[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>>
    request(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt);

    [[nodiscard]] boost::asio::awaitable<base::Result<GateStatus>> status();
    [[nodiscard]] boost::asio::awaitable<base::Result<PairingCode>> new_code();
    // The id goes into the path percent-encoded, so no id can reach another route.
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> decide(std::string id, bool allow);
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> remove_phone(std::string id);
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> set_keep_awake(bool value);
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> set_signed_out(bool value);
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> set_paused(bool value);

  private:
    friend class TaskGateClient;
    friend boost::asio::awaitable<std::optional<GateClient>> open_gate_client(App& app,
                                                                              std::optional<std::uint16_t> port);

    GateClient(std::uint16_t port, std::string control_key, std::shared_ptr<core::HttpClient> http);

    // The answer's body text of a 2xx answer (empty when it could not be read), else the error.
    [[nodiscard]] boost::asio::awaitable<base::Result<std::string>>
    send(std::string method, std::string path, std::optional<nlohmann::json> body);
    [[nodiscard]] boost::asio::awaitable<base::Result<void>> put_setting(char const* key, bool value);

    std::string base_url_;
    std::string control_key_;
    std::shared_ptr<core::HttpClient> http_;
};

// The stored "control-key", read on `app.blocking`, never on a runtime thread: none when the store has
// none or fails, or the read ended abnormally.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> read_control_key(App& app);

// GateClient::open for a command or a tray action: the key is read from `app.secrets` on
// `app.blocking`, never on the runtime's own threads.
[[nodiscard]] boost::asio::awaitable<std::optional<GateClient>> open_gate_client(App& app,
                                                                                 std::optional<std::uint16_t> port);

// A client for the gate port of a copy of the app's state and its credential store, or NeedAddress.
[[nodiscard]] boost::asio::awaitable<base::Result<GateClient>> gate_client_from_app(App& app);

// The gate's status, or none when `state` has no gate port, there is no control key or the gate does
// not answer.
[[nodiscard]] boost::asio::awaitable<std::optional<GateStatus>> gate_status_now(App& app, core::State const& state);

} // namespace tillgrove::window
