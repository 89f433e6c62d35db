#pragma once

// The window commands that tell where setup stands and sign this computer in to the platform service:
// state_get, signed_out, sign_in_send_code and sign_in_verify.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

// The setup state, copied under the lock: the nine keys in order, absent values null.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> state_get(App& app);

// gate.json's signed_out switch (false when the file is missing or unreadable); takes no lock.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> signed_out(App& app);

// Asks the platform service to e-mail a code to the address, trimmed of white space and otherwise
// sent as typed. Answers null or the platform error's sentence.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> sign_in_send_code(App& app, std::string email);

// Trades the code for the platform token: stores "platform-token", records the platform's form of
// the e-mail address, the handle and the device id, adds "sign-in" and saves. When gate.json said
// signed out it also drops every "address" step and asks the gate to clear the switch (a gate that
// can't be told is ignored). Answers the handle; a failed platform request or token store changes
// nothing; a failed save answers the system's text with the token stored and the change in memory.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>>
sign_in_verify(App& app, std::string email, std::string code);

} // namespace tillgrove::window
