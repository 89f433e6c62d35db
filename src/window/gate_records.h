#pragma once

// The records of the gate's control API as the window role reads them (the status with its phones and
// pending pairing requests, a new pairing code) and passes them on to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::window
{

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

} // namespace tillgrove::window
