#pragma once

// The user's login items: programs the desktop starts when the user logs in, by name.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tillgrove::platform
{

// Makes the item start exactly `argv` (the program first) at login, replacing an earlier one. The
// error is the system's text.
[[nodiscard]] base::Result<void> set_login_item(std::string_view name, std::vector<std::string> const& argv);

// Removes the item; one that does not exist counts as removed. The error is the system's text.
[[nodiscard]] base::Result<void> remove_login_item(std::string_view name);

// True when the item exists.
[[nodiscard]] bool login_item_exists(std::string_view name);

} // namespace tillgrove::platform
