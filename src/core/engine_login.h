#pragma once

// The engine's account body, sent to register the account and to sign in with it.

#include <string>

#include <nlohmann/json.hpp>

namespace tillgrove::core
{

// The one engine account the system uses.
inline constexpr char const* EngineUser = "tillgrove";

struct EngineLogin
{
    std::string password;
    std::string username = EngineUser;
};

// {"password":"…","username":"tillgrove"}: compact, keys in ascending byte order.
[[nodiscard]] inline std::string engine_login_body(EngineLogin const& login)
{
    nlohmann::json const body = {{"password", login.password}, {"username", login.username}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tillgrove::core
