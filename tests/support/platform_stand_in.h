#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/sandbox.h"

namespace tillgrove::test
{

// The stand-in platform service (tests/fakes/platform_service.py) run as a child process on
// 127.0.0.1 with a script of answers; it records every request it gets. See the script's header
// for the rule and record formats. Also serves as a recording HTTP proxy.
class PlatformStandIn
{
  public:
    // Https: served with a throw-away self-signed certificate that no client here trusts, so only a
    // connection is recorded, with its "tls_error".
    enum class Scheme
    {
        Http,
        Https,
    };

    // Starts it with the given rules ({"rules": [...]}) on `port` (0: a free one); fails the current
    // test when it can't.
    explicit PlatformStandIn(nlohmann::json const& script = {{"rules", nlohmann::json::array()}},
                             std::uint16_t port = 0,
                             Scheme scheme = Scheme::Http);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for an Https stand-in)
    std::string origin() const;

    // Replaces the script; the next request reads it.
    void set_script(nlohmann::json const& script);

    // Every request recorded so far, in arrival order.
    std::vector<nlohmann::json> requests() const;
    // Those whose path ends with `path_end`.
    std::vector<nlohmann::json> requests_to(std::string_view path_end) const;

  private:
    Sandbox files_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
    Scheme scheme_ = Scheme::Http;
};

// The path of the stand-in's script in the source tree.
[[nodiscard]] std::string platform_stand_in_program();

} // namespace tillgrove::test
