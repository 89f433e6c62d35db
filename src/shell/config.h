#pragma once

// The record that describes the window application to the shell: who it is, its one window, its
// plugin settings and package information, the embedded interface and what the page may call.
// Built once at start-up and read-only afterwards.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_info.h"
#include "shell/assets.h"

namespace tillgrove::shell
{

struct WindowConfig
{
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = false;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
};

// The check flags the implicit moves, though nlohmann::json's own are noexcept.
struct AppConfig // NOLINT(bugprone-exception-escape)
{
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    WindowConfig window;
    // Plugin name → its settings; exactly one entry, "updater".
    nlohmann::ordered_json plugins;
};

struct SemVer
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend auto operator<=>(SemVer const&, SemVer const&) = default;
};

struct PackageInfo
{
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The check flags the implicit moves, though nlohmann::json's own are noexcept.
struct AppContext // NOLINT(bugprone-exception-escape)
{
    AppConfig config;
    AssetTable assets;
    PackageInfo package;
};

inline constexpr char const* AppIdentifier = "com.fennawick.tillgrove.desktop";
inline constexpr char const* AppVersion = core::AppVersion;
// The page's origin: the shell serves the embedded interface under this scheme.
inline constexpr char const* AppScheme = "tillgrove";
inline constexpr char const* AppOrigin = "tillgrove://localhost/";

// Parses "MAJOR.MINOR.PATCH" (plain numbers, nothing after); nothing for any other text.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string const& text);

// The whole record, with `assets` moved in unchanged.
[[nodiscard]] base::Result<AppContext> generate_app_context(AssetTable assets);

// The update endpoint with its placeholders filled for this computer and `version`.
[[nodiscard]] std::string updater_endpoint(nlohmann::ordered_json const& updater,
                                           std::string const& target,
                                           std::string const& arch,
                                           std::string const& version);

} // namespace tillgrove::shell
