#pragma once

// The window application's own updater: asks the release endpoint whether a newer version exists,
// downloads it, checks its minisign signature against the configured key and installs it as a new
// version folder behind the program's stable path (platform/program_versions.h).
//
// The endpoint answers 204 for "no update" or 200 with {"version": V, "url": U, "signature": S}: V a
// semantic version, U the https address of a gzip tar holding `tillgrove` and `tillgrove-shell.so`
// at its top, S the text of its minisign signature file, whose trusted comment names the version
// as the word "version:V". Nothing is written into place before the signature has been checked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/desktop.h"
#include "window/app.h"

namespace tillgrove::window
{

struct UpdateOffer
{
    std::string version;
    std::string url;
    std::string signature;
};

// The time limit of the check's request and of the download, each covering the whole request.
inline constexpr std::chrono::seconds UpdateCheckLimit{30};
inline constexpr std::chrono::seconds UpdateDownloadLimit{600};

// The file names an update archive must hold: this one and the window module
// (platform::WindowModuleName).
inline constexpr char const* UpdateProgramName = "tillgrove";

// True when `candidate` is a newer semantic version than `current` (precedence by the semantic
// versioning rules: pre-releases before their release, build metadata ignored); none when either
// is not a semantic version.
[[nodiscard]] std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// Asks the endpoint of `settings`. None when there is no update or the offered version is not newer
// than the running one. The error is the HTTP client's text or a sentence about the answer.
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<UpdateOffer>>>
check_update(core::UpdaterSettings const& settings);

// Downloads the offer into the data folder, checks its signature against the key of `settings` and
// the version its trusted comment names, and installs it as a new version of `app.program_path()`
// (the blocking steps on the blocking pool). The download is deleted afterwards. The error is a
// sentence or the system's text; on an error the installed program is unchanged.
[[nodiscard]] boost::asio::awaitable<base::Result<void>>
install_update(App& app, core::UpdaterSettings const& settings, UpdateOffer const& offer);

} // namespace tillgrove::window
