/*
 * Builds the shell's fixed start-up record and offers two helpers: a strict MAJOR.MINOR.PATCH
 * parser and the filling-in of the updater's endpoint template. generate_app_context fills the
 * window, bundle and updater settings first, then parses the version string with parse_semver and
 * fails the whole result if it is not a plain version, so a returned context always carries a
 * parsed version. updater_endpoint later reads the first entry that generate_app_context stored
 * under "endpoints" and substitutes its placeholders.
 */
#include "shell/config.h"

#include <charconv>
#include <cstdlib>

namespace tillgrove::shell
{

namespace
{

// The updater's endpoint and public key are build settings (TG_UPDATER_ENDPOINT, TG_UPDATER_PUBKEY);
// builds with TG_UPDATER_OVERRIDE take them from the environment when set there.
std::string updater_setting(char const* variable, char const* built)
{
#ifdef TG_UPDATER_OVERRIDE
    // A non-empty environment value wins; a variable that is set but empty counts as unset and
    // falls back to the built value.
    if (char const* given = std::getenv(variable); given != nullptr && *given != '\0')
    {
        return given;
    }
#else
    (void)variable;
#endif
    return built;
}

void replace_all(std::string& text, std::string const& from, std::string const& to)
{
    // The next search starts just past the inserted text, so a replacement that itself contains
    // `from` is not scanned again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

} // namespace

std::optional<SemVer> parse_semver(std::string const& text)
{
    SemVer v;
    // Pointers to the three fields let one loop fill major, minor and patch in order.
    int* parts[] = {&v.major, &v.minor, &v.patch};
    char const* at = text.data();
    char const* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
        {
            // Every number after the first must follow a dot: "1.2" fails here on the third pass
            // because the text has ended.
            if (at == end || *at != '.')
            {
                return std::nullopt;
            }
            ++at;
        }
        // from_chars reads decimal digits only; a value too large for int gives
        // result_out_of_range and so nullopt.
        auto [next, ec] = std::from_chars(at, end, *parts[i]);
        if (ec != std::errc() || next == at)
        {
            return std::nullopt;
        }
        at = next;
    }
    // Trailing text is refused: "1.2.3-beta" parses all three numbers and fails here. "1.2.3"
    // gives {1, 2, 3}.
    if (at != end)
    {
        return std::nullopt;
    }
    return v;
}

base::Result<AppContext> generate_app_context(AssetTable assets)
{
    AppContext context;
    auto& config = context.config;
    config.product_name = "Tillgrove";
    config.version = AppVersion;
    config.identifier = AppIdentifier;
    config.window = WindowConfig{
        .label = "main",
        .page = "index.html",
        .title = "Tillgrove Setup",
        .width = 920,
        .height = 620,
        .min_width = 820,
        .min_height = 560,
        .centered = true,
    };
    config.dev_url = "http://localhost:1420/";
    config.frontend_dist = "../dist";
    config.bundle_icons = {
        "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] =
        nlohmann::ordered_json::array({updater_setting("TILLGROVE_UPDATER_ENDPOINT", TG_UPDATER_ENDPOINT)});
    updater["pubkey"] = updater_setting("TILLGROVE_UPDATER_PUBKEY", TG_UPDATER_PUBKEY);
    config.plugins = nlohmann::ordered_json::object();
    config.plugins["updater"] = std::move(updater);

    // The version is checked only after the config is filled; a failure names the offending text
    // in the error.
    auto version = parse_semver(config.version);
    if (!version)
    {
        return base::fail("The program's version " + config.version + " is not a version number.");
    }
    context.package = PackageInfo{
        .name = config.product_name,
        .version = *version,
        .authors = "Tillgrove",
        .description = "Tillgrove desktop app",
        .package_name = "tillgrove-desktop",
    };
    context.assets = assets;
    return context;
}

std::string updater_endpoint(nlohmann::ordered_json const& updater,
                             std::string const& target,
                             std::string const& arch,
                             std::string const& version)
{
    // at() throws if "endpoints" is missing or empty; the record built above always holds exactly
    // one entry.
    std::string url = updater.at("endpoints").at(0).get<std::string>();
    // For example, a template ending ".../{{target}}/{{arch}}/{{current_version}}" with "linux",
    // "x86_64" and "1.2.3" becomes ".../linux/x86_64/1.2.3".
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "{{current_version}}", version);
    return url;
}

} // namespace tillgrove::shell
