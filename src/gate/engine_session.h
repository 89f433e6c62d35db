#pragma once

// The gate's own sign-in to the engine, with the cached engine token.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "core/async.h"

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

    // A sign-in holds sign_in_mutex across its whole exchange, so requests arriving together cause one
    // sign-in. The cached token itself is read and changed under token_lock only, never across a
    // co_await: every forwarded request reads it, and an asynchronous lock there would hand the token
    // from request to request through the scheduler, one at a time.
    core::AsyncMutex sign_in_mutex;

    [[nodiscard]] std::optional<std::string> cached_token();
    void cache_token(std::string token);
    // Compare-and-clear: a token that a concurrent request fetched meanwhile stays.
    void forget_token(std::string const& refused);

    // How many sign-ins have ended.
    [[nodiscard]] std::uint64_t sign_ins_ended();
    // The failure of the last sign-in when one has ended since `seen` sign-ins had, and it failed.
    [[nodiscard]] std::optional<std::string> failure_since(std::uint64_t seen);
    // A sign-in has ended, with its failure or none.
    void sign_in_ended(std::optional<std::string> failure);

  private:
    std::mutex token_lock_;
    std::optional<std::string> token_;
    std::uint64_t sign_ins_ended_ = 0;
    std::optional<std::string> last_failure_;
};

// The cached token, else a new sign-in (POST /api/auth/login) whose token is cached. The error is the
// sentence for the phone's 502 answer. A request that waited for another one's sign-in gets its
// outcome: its token, or its failure, so that requests behind an engine that can't be signed in to are
// all answered when one sign-in fails rather than each after a sign-in of its own. `waiting_phone`:
// the connection of the phone the token is for; once it has closed, a sign-in that waited for another
// one's is not tried.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>>
engine_sign_in(EngineSession& session, boost::asio::ip::tcp::socket const* waiting_phone = nullptr);

} // namespace tillgrove::gate
