#pragma once

// The window role's client of the gate's control API on 127.0.0.1 ("/__tillgrove/control"), and the
// records that travel over it. A command builds a client for its use and drops it afterwards; a
// background task keeps one across its turns (TaskGateClient), reading the control key again whenever
// it may have changed. Its three sentences (NeedAddress, GateDown and the status error) are the only
// words in which the window role reports trouble with the gate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http_client.h"
#include "platform/secret_store.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* NeedAddress = "Get this computer's address first.";
inline constexpr char const* GateDown = "Tillgrove's gate isn't running. Use Run all checks to fix it.";
inline constexpr std::chrono::milliseconds GateDeadline{5'000};

// The standard reason phrase of a status, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// "The gate answered with an error (401 Unauthorized)." for a status outside 2xx.
[[nodiscard]] std::string gate_status_error(unsigned status);

struct PhoneInfo
{
    std::string id;
    std::string name;
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> last_seen; // none: never seen

    bool operator==(PhoneInfo const&) const = default;
};

struct Pending
{
    std::string id;
    std::string name;
    std::uint64_t requested_at = 0;

    bool operator==(Pending const&) const = default;
};

struct GateStatus
{
    bool paused = false;
    bool signed_out = false;
    bool keep_awake = true;
    std::vector<PhoneInfo> phones;
    std::vector<Pending> pending;

    bool operator==(GateStatus const&) const = default;
};

struct PairingCode
{
    std::string code;
    std::uint64_t expires_at = 0;
};

// Strict readers: an object (keys in any order, unlisted keys ignored, a missing required key named)
// or an array of the values in declaration order (GateStatus up to five, PhoneInfo exactly four,
// Pending exactly three). The error is the reader's one-sentence description.
[[nodiscard]] base::Result<GateStatus, std::string> read_gate_status(nlohmann::json const& value);
[[nodiscard]] base::Result<PhoneInfo, std::string> read_phone_info(nlohmann::json const& value);
[[nodiscard]] base::Result<Pending, std::string> read_pending(nlohmann::json const& value);

// Reads the body of the status answer: read_gate_status over the text, where a repeated key fails
// naming the key and a text that is not JSON reads as null.
[[nodiscard]] base::Result<GateStatus, std::string> read_gate_status_text(std::string_view text);

// Reads a code answer leniently: the code text (else empty) and expires_at (else 0). Never fails.
[[nodiscard]] PairingCode read_pairing_code(nlohmann::json const& value);

// The records as the window passes them on: keys in declaration order, last_seen always present.
[[nodiscard]] nlohmann::ordered_json gate_status_record(GateStatus const& status);
[[nodiscard]] nlohmann::ordered_json phone_record(PhoneInfo const& phone);
[[nodiscard]] nlohmann::ordered_json pending_record(Pending const& pending);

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

// The gate client of one background task, kept across its turns: one loopback HTTP client (its
// connection to the gate, on the executor of the task's first turn with a key; see
// core/loopback_http_client.h) for the task's life, so a turn wakes no other thread, and the control
// key read from the store only
// when it may have changed: at the first turn with a gate port, after `app.control_key_changes` moved
// (the address set-up, start over), after the gate refused the key (401), and while the store gave
// none. The store is read on `app.blocking`. An answer whose text is the last one's is not parsed
// again. Not shared between tasks: one turn at a time.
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
