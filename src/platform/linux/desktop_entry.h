#pragma once

// XDG autostart entries: one Desktop Entry file per login item in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), named after the item in lower case with spaces as hyphens. The entries name the
// program's icon, installed into the user's icon theme ($XDG_DATA_HOME/icons/hicolor, else
// ~/.local/share/icons/hicolor) while an entry names it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// The icon's name in the theme.
inline constexpr char const* IconName = "tillgrove";

// The application launcher that the install puts in the applications folder beside the icon theme
// (cmake/install.cmake), named after the application's identifier. It names the icon too.
inline constexpr char const* LauncherFileName = "com.fennawick.tillgrove.desktop.desktop";

// The user's hicolor icon theme folder, or none without XDG_DATA_HOME and a profile folder.
[[nodiscard]] std::optional<std::filesystem::path> icon_theme_folder();

// The icon's files inside the theme folder ("48x48/apps/tillgrove.png", "scalable/apps/tillgrove.svg"),
// each with its bytes.
struct IconFile
{
    std::filesystem::path path;
    std::string_view bytes;
};
[[nodiscard]] std::vector<IconFile> icon_files();

// Removes the folder `top` / `inner` and then each folder above it up to `top`, which stays, as long as
// each is an empty folder: one that holds anything, a link or a file in its place ends it. For the
// folders an install makes, which may have been there before it.
void remove_empty_folders(std::filesystem::path const& top, std::filesystem::path const& inner);

// Writes every icon file into the theme folder, each put in place whole.
[[nodiscard]] base::Result<void> install_icon();

// Deletes the icon files, missing ones counting as deleted, then the theme's folders they leave empty
// (up to the data folder that holds "icons").
void remove_icon();

// The whole file; `with_icon` adds the Icon line.
[[nodiscard]] std::string desktop_entry(std::string_view name, std::vector<std::string> const& argv, bool with_icon);

} // namespace tillgrove::platform::linux_forms
