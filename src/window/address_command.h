#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* AddressBusy = "Your address is already being set up. Wait for it to finish.";

// Waits of the set-up that tests shorten; the product always uses the defaults.
struct AddressTiming
{
    std::chrono::milliseconds probe_interval{3'000};
    std::chrono::milliseconds probe_limit{120'000};
    std::chrono::milliseconds engine_wait{60'000};
};

// The window command "address_get": sets up this computer's address, sending "address-progress"
// events, and answers the address as a JSON string, or the error's sentence. A second call while one
// runs is refused with AddressBusy.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> address_get(App& app, AddressTiming timing = {});

} // namespace tillgrove::window
