#pragma once

// What the page may call of the shell's own plugins. The program's window commands are not gated
// here: only names that begin with "plugin:" are.

#include <optional>
#include <string>
#include <string_view>

namespace tillgrove::shell
{

// The label of the one window, the only one granted anything.
inline constexpr std::string_view MainWindowLabel = "main";

// Whether `name` ("plugin:<plugin>|<command>") is in the grant.
[[nodiscard]] bool plugin_call_granted(std::string_view name);

// The refusal of a plugin call from window `label`, whose page is the app's own when `local`; nothing
// when the call may go ahead. The refusal is "Command <name> not allowed by ACL".
[[nodiscard]] std::optional<std::string> check_plugin_call(std::string_view name, std::string_view label, bool local);

// Whether the opener may open `url` for the page: only mailto:, tel:, http:// and https:// URLs,
// compared on the scheme case-insensitively.
[[nodiscard]] bool opener_scope_allows(std::string_view url);

} // namespace tillgrove::shell
