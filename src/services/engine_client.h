#pragma once

// The client of the engine's own HTTP API that the address set-up uses: wait until a freshly
// started engine answers, then make sure the engine has the one account "tillgrove" whose password
// only the credential store knows ("engine-password").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http_client.h"
#include "platform/secret_store.h"

namespace tillgrove::services
{

// Whole-request deadline of the engine client.
inline constexpr std::chrono::seconds EngineDeadline{5};
// Pause between two status requests of wait_ready.
inline constexpr std::chrono::milliseconds EngineRetryPause{500};
inline constexpr char const* EnginePasswordName = "engine-password";

enum class EngineErrorKind
{
    ForeignAccount,
    NoAnswer, // detail: the HTTP client's error text
    Refused,  // detail: the engine's answer, or the credential store's sentence
};

struct EngineError
{
    EngineErrorKind kind = EngineErrorKind::NoAnswer;
    std::string detail;

    // The sentence the address set-up reports.
    [[nodiscard]] std::string sentence() const;
};

class EngineApi
{
  public:
    virtual ~EngineApi() = default;

    // Asks for the engine's status until it answers (true) or the limit, taken once at the start,
    // has passed (false); a request goes out at once and then 500 ms after each failed one ended.
    // Can last up to the limit plus one request's deadline.
    virtual boost::asio::awaitable<bool> wait_ready(std::chrono::milliseconds limit) = 0;

    // Registers "tillgrove" with a new password and stores it when the engine asks for its first
    // account; otherwise succeeds only when "engine-password" is in the store. Nothing is retried.
    // The store is called synchronously.
    virtual boost::asio::awaitable<base::Result<void, EngineError>> ensure_account(platform::SecretStore& store) = 0;
};

// The engine on 127.0.0.1 and one port, with its own HTTP client. Holds no state between calls.
class EngineClient final : public EngineApi
{
  public:
    EngineClient(std::string base, std::shared_ptr<core::HttpClient> http);

    std::string const& base() const { return base_; }

    // GET /api/auth/status without headers of our own: the answer's JSON whatever its status, or
    // NoAnswer when nothing or no JSON came back.
    boost::asio::awaitable<base::Result<nlohmann::json, EngineError>> status();

    boost::asio::awaitable<bool> wait_ready(std::chrono::milliseconds limit) override;
    boost::asio::awaitable<base::Result<void, EngineError>> ensure_account(platform::SecretStore& store) override;

  private:
    std::string base_;
    std::shared_ptr<core::HttpClient> http_;
};

// True only when the status answer is an object whose "needsSetup" is JSON true.
[[nodiscard]] bool needs_setup(nlohmann::json const& status);

// 32 characters drawn uniformly from A-Z a-z 0-9 with the operating system's generator.
[[nodiscard]] std::string new_engine_password();

// A client for http://127.0.0.1:<port> with a 5 s deadline (or the one given, for tests). Fails
// only when the HTTP client can't be made: "http client: " + the cause, which callers treat as fatal.
[[nodiscard]] base::Result<std::unique_ptr<EngineClient>>
new_engine_client(std::uint16_t port, std::chrono::milliseconds deadline = EngineDeadline);

// Gives a new client for a port, as the address set-up sees it.
using EngineFactory = std::function<base::Result<std::unique_ptr<EngineApi>>(std::uint16_t port)>;

// The factory of new_engine_client.
[[nodiscard]] EngineFactory engine_factory();

} // namespace tillgrove::services
