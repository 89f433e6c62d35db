#pragma once

// The gate's own sign-in to the engine, with the cached engine token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.h"
#include "core/result.h"

namespace tillgrove::gate
{

// How long one sign-in may take, from connecting to the end of the answer.
inline constexpr std::chrono::seconds SignInTimeout{10};

// The engine_session of GateState.
struct EngineSession
{
    EngineSession(boost::asio::any_io_executor const& ex,
                  std::string base_url,
                  std::uint16_t port,
                  std::string password);

    std::string base_url; // "http://127.0.0.1:<port>" without a trailing "/"
    std::uint16_t port;   // the engine's port on 127.0.0.1, where base_url points
    std::string password;

    // The cached engine token, guarded by token_mutex: a sign-in holds it across its whole exchange,
    // so requests arriving together cause one sign-in.
    core::AsyncMutex token_mutex;
    std::optional<std::string> token;
};

// The cached token, else a new sign-in (POST /api/auth/login) whose token is cached. The error is the
// sentence for the phone's 502 answer.
[[nodiscard]] boost::asio::awaitable<core::Result<std::string>> engine_sign_in(EngineSession& session);

} // namespace tillgrove::gate
