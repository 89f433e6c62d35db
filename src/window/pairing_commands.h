#pragma once

// The window commands that pair phones through the gate: phone_code, gate_status, pairing_decide,
// phone_remove, and phone_done, which records the phone step.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

// The code as shown: "ABCD-EFGH" for an 8-byte code, any other code unchanged.
[[nodiscard]] std::string display_code(std::string_view code);

// site + "/pair#" + hostname + "/" + code, nothing escaped.
[[nodiscard]] std::string pairing_link(std::string_view site, std::string_view hostname, std::string_view code);

// Asks the gate for a new code (which replaces the previous one) and answers
// {"link", "code", "expires_at", "qr_svg"}. Without an address it answers NeedAddress before the gate
// is asked; gate failures answer the gate client's text.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> phone_code(App& app);

// The gate's switches, phones and waiting requests, keys in order, last_seen always present.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> gate_status(App& app);

// The user's answer to a waiting pairing request; an id the gate no longer holds answers 404's text.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> pairing_decide(App& app, std::string id, bool allow);

// Unpairs a phone at the gate.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> phone_remove(App& app, std::string id);

// Adds "phone" and saves, without asking the gate.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> phone_done(App& app);

} // namespace tillgrove::window
