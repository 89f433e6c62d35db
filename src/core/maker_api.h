#pragma once

// The client of the maker's platform service: sign-in by e-mailed code, computer registration and
// ports, the reachability probe, the heartbeat and removal. Every operation goes through one request
// routine and fails with a PlatformError whose sentence callers show unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http_client.h"

namespace tillgrove::core
{

// The built-in API base; TILLGROVE_API replaces it.
inline constexpr char const* DefaultApiBase = "https://tillgrove.fennawick.com/api";

// Whole-request deadline of the platform client.
inline constexpr std::chrono::seconds PlatformDeadline{30};

// The arch the platform knows for a machine name as uname gives it: x86_64 is "x64", aarch64 is
// "arm64", anything else is passed on as it is.
[[nodiscard]] std::string platform_arch(std::string_view machine);

enum class PlatformErrorKind
{
    InvalidCode,
    TooManyAttempts,
    TooManyRequests,
    AddressFailed,
    SignedOut,
    Api,
    Network,
};

struct PlatformError
{
    PlatformErrorKind kind = PlatformErrorKind::Network;
    std::uint16_t status = 0; // Api only
    std::string message;      // Api and AddressFailed only

    // The sentence shown to the user.
    [[nodiscard]] std::string sentence() const;
};

template <class T> using PlatformResult = base::Result<T, PlatformError>;

// Answer records.
struct User
{
    std::uint64_t id = 0;
    std::string email;
    std::string handle;
};

struct SignIn
{
    std::string token;
    std::string device_id;
    User user;
};

struct Registration
{
    std::string id;
    std::string hostname;
    std::string tunnel_token;
};

struct Probe
{
    bool reachable = false;
    std::optional<std::uint16_t> status;
};

// Request bodies that callers fill.
struct RegisterBody
{
    std::string name;
    std::string os;
    std::string arch;
    std::uint16_t app_port = 0;
    std::optional<std::uint16_t> screen_port;
};

// The register body for this computer: os and arch of this build and machine, no screen port.
[[nodiscard]] RegisterBody register_body(std::string name, std::uint16_t app_port);

using VersionMap = std::map<std::string, std::string>;

// Readers of the answer records. Errors describe the first problem ("missing field `token`",
// "invalid type: string \"x\", expected struct Probe", "invalid length 1, expected struct Probe with
// 2 elements").
[[nodiscard]] base::Result<SignIn, std::string> read_sign_in(nlohmann::json const& value);
[[nodiscard]] base::Result<User, std::string> read_user(nlohmann::json const& value);
[[nodiscard]] base::Result<Registration, std::string> read_registration(nlohmann::json const& value);
[[nodiscard]] base::Result<Probe, std::string> read_probe(nlohmann::json const& value);

// The eight operations on the platform service. Ids are put into paths as they are given.
class PlatformApi
{
  public:
    virtual ~PlatformApi() = default;

    virtual boost::asio::awaitable<PlatformResult<void>> send_code(std::string email) = 0;
    virtual boost::asio::awaitable<PlatformResult<SignIn>>
    verify_code(std::string email, std::string code, std::string device_name) = 0;
    virtual boost::asio::awaitable<PlatformResult<Registration>> register_computer(std::string token,
                                                                                   RegisterBody body) = 0;
    virtual boost::asio::awaitable<PlatformResult<void>> update_ports(std::string token,
                                                                      std::string computer_id,
                                                                      std::uint16_t app_port,
                                                                      std::optional<std::uint16_t> screen_port) = 0;
    virtual boost::asio::awaitable<PlatformResult<Probe>> probe(std::string token, std::string computer_id) = 0;
    virtual boost::asio::awaitable<PlatformResult<void>>
    heartbeat(std::string token, std::string computer_id, VersionMap versions, VersionMap health) = 0;
    virtual boost::asio::awaitable<PlatformResult<void>> remove_computer(std::string token,
                                                                         std::string computer_id) = 0;
    virtual boost::asio::awaitable<PlatformResult<void>> remove_device(std::string token, std::string device_id) = 0;
};

// The platform client: the base URL and one HTTP client whose connections all requests reuse. Any
// number of tasks may use one client at once.
class PlatformClient final : public PlatformApi
{
  public:
    PlatformClient(std::string base, std::shared_ptr<HttpClient> http);

    std::string const& base() const { return base_; }

    // One request: base + "/" + path. Token and body are optional. A token holding a control
    // character other than the tab fails with Network and sends nothing.
    boost::asio::awaitable<PlatformResult<nlohmann::json>>
    request(std::string method, std::string path, std::optional<std::string> token, std::optional<nlohmann::json> body);

    boost::asio::awaitable<PlatformResult<void>> send_code(std::string email) override;
    boost::asio::awaitable<PlatformResult<SignIn>>
    verify_code(std::string email, std::string code, std::string device_name) override;
    boost::asio::awaitable<PlatformResult<Registration>> register_computer(std::string token,
                                                                           RegisterBody body) override;
    boost::asio::awaitable<PlatformResult<void>> update_ports(std::string token,
                                                              std::string computer_id,
                                                              std::uint16_t app_port,
                                                              std::optional<std::uint16_t> screen_port) override;
    boost::asio::awaitable<PlatformResult<Probe>> probe(std::string token, std::string computer_id) override;
    boost::asio::awaitable<PlatformResult<void>>
    heartbeat(std::string token, std::string computer_id, VersionMap versions, VersionMap health) override;
    boost::asio::awaitable<PlatformResult<void>> remove_computer(std::string token, std::string computer_id) override;
    boost::asio::awaitable<PlatformResult<void>> remove_device(std::string token, std::string device_id) override;

  private:
    std::string base_;
    std::shared_ptr<HttpClient> http_;
};

// TILLGROVE_API when set and valid UTF-8 (taken as it is, even empty), else DefaultApiBase.
[[nodiscard]] std::string api_base();

// The base without every trailing "/" and then without every trailing "/api": "https://x/api/" gives
// "https://x", "https://x//api" gives "https://x/".
[[nodiscard]] std::string trim_api_suffix(std::string_view base);

// The platform's web site: trim_api_suffix(api_base()). The base of help pages and pairing links.
[[nodiscard]] std::string site_base();

// A client for the base with every trailing "/" removed and a 30 s deadline (or the one given, for
// tests). Fails only when the HTTP client can't be made: "http client: " + the cause, which callers
// treat as fatal.
[[nodiscard]] base::Result<std::shared_ptr<PlatformClient>>
new_platform_client(std::string base, std::chrono::milliseconds deadline = PlatformDeadline);

// new_platform_client(api_base()).
[[nodiscard]] base::Result<std::shared_ptr<PlatformClient>> platform_from_env();

} // namespace tillgrove::core
