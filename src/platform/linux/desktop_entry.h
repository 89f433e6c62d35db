#pragma once

// XDG autostart entries: one Desktop Entry file per login item in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), named after the item in lower case with spaces as hyphens.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillgrove::platform::linux_forms
{

// The autostart folder, or none without XDG_CONFIG_HOME and a profile folder.
[[nodiscard]] std::optional<std::filesystem::path> autostart_folder();

// "Tillgrove Services" gives "tillgrove-services.desktop".
[[nodiscard]] std::string desktop_file_name(std::string_view item);

// The Exec value that starts exactly `argv`: each argument in double quotes with `"`, `` ` ``, `$`
// and `\` escaped by a backslash and `%` doubled, then the string-level escapes of the file format
// (`\` doubled; newline, tab and carriage return as \n, \t, \r).
[[nodiscard]] std::string exec_value(std::vector<std::string> const& argv);

// The whole file.
[[nodiscard]] std::string desktop_entry(std::string_view name, std::vector<std::string> const& argv);

} // namespace tillgrove::platform::linux_forms
