#pragma once

// The setup checks: "checks_all" looks at everything Tillgrove needs once it is set up and answers
// eleven rows; "checks_fix" runs the fix of one row by its id. The checks only read; the fixes act,
// or name the setup step where the user can.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* NothingToFix = "There's nothing to fix there.";

// The system settings pane the "screen" fix opens.
inline constexpr char const* ScreenSharingPane = "com.apple.Sharing-Settings.extension";

struct Check
{
    std::string id;
    std::string label;
    bool ok = false;
    std::string detail;
    std::optional<std::string> fix; // the fix button's caption; none when ok
    bool optional = false;

    bool operator==(Check const&) const = default;
};

// A row of this set: the caption is kept only when the item is not in order.
[[nodiscard]] Check
new_check(std::string id, std::string label, bool ok, std::string detail, std::optional<std::string> fix);

// {"id", "label", "ok", "detail", "fix" (or null), "optional"} in this order.
[[nodiscard]] nlohmann::ordered_json check_record(Check const& c);

// The window command "checks_all": the eleven rows, in order mac, parts, agent, projects, engine,
// gate, connector, address, phones, awake, account. Every failure of an input becomes a row's state;
// it changes nothing and never fails.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> checks_all(App& app);

// The window command "checks_fix": {"open_step": step id or null}, or the fix's failure as its text
// (NothingToFix for an id that has no fix). Restart fixes answer once the request is left for the
// supervisor, before the service is back.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> checks_fix(App& app, std::string id);

} // namespace tillgrove::window
