#pragma once

// The window commands of the coding agent's setup step. None of them but agent_test changes State.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "services/agent.h"
#include "window/app.h"

namespace tillgrove::window
{

// "agent_status": {"installed", "path" (or null), "has_key"} in this order. Never fails.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> agent_status(App& app);

// "agent_install": installs the agent; null, or the install's sentence.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> agent_install(App& app);

// "agent_save_key": stores the trimmed key as "agent-api-key", or removes it when nothing is left.
// Null, or the credential store's sentence. Restarts nothing.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> agent_save_key(App& app, std::string const& key);

// "agent_test": runs the agent once with the stored key; on a pass records the step "agent" and
// saves state.json. Null, or the failure's sentence (a save failure answers the system's text).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> agent_test(App& app);

// The same with another time limit (tests); the answer past it still names the product's limit.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> agent_test_within(App& app,
                                                                                     std::chrono::milliseconds limit);

} // namespace tillgrove::window
