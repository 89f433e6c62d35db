#pragma once

// The diagnostics archive: a zip file on the Desktop (else in the profile folder) holding the installed
// part versions, the setup state, a short status summary and the last 500 lines of every service log,
// with everything that looks like a key or a token, and every stored credential, replaced by "[hidden]".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir.h"
#include "window/app.h"
#include "window/redaction.h"

namespace tillgrove::window
{

inline constexpr char const* DiagnosticsTitle = "Diagnostics saved on your Desktop";
inline constexpr char const* DiagnosticsHomeTitle = "Diagnostics saved in your home folder";
inline constexpr char const* DiagnosticsElsewhereTitle = "Diagnostics saved";
inline constexpr char const* SupportAddress = "support@fennawick.com";

// What the gate told about itself, as the summary shows it.
struct GateSummary
{
    bool keep_awake = true;
    bool paused = false;
    std::vector<std::string> phones; // names, in the gate's order
    bool signed_out = false;
};

struct DiagnosticsSummary
{
    std::string app_version;
    std::optional<GateSummary> gate; // none when no gate status could be had
    bool connector = false;
    bool engine = false;
    bool gate_running = false;
};

// The summary as the archive's status.json holds it: keys in ascending byte order at every level.
[[nodiscard]] nlohmann::json summary_json(DiagnosticsSummary const& summary);

// The last 500 lines of `text`, each followed by a line feed. A carriage return right before a line
// feed goes with it; text after the last line feed is a line when it is not empty.
[[nodiscard]] std::string log_tail(std::string_view text);

// True when the file name's extension is exactly "log" and the name does not start with its last dot.
[[nodiscard]] bool is_log_file(std::filesystem::path const& path);

// The stored credentials whose values the archive hides.
struct StoredCredentials
{
    std::vector<std::string> values;
    bool unreadable = false; // the credential store could not be read: only the patterns apply
};

// What versions.json adds when the credential store could not be read.
inline constexpr char const* UnreadableCredentialsKey = "stored_credentials";
inline constexpr char const* UnreadableCredentialsNote =
    "The stored credentials could not be read, so only text shaped like a key or token is hidden.";

// What versions.json adds when a log was left out: one sentence per log, "logs/<name> is a link, not a
// file" and the like, or "logs/<name>: " and the system's text.
inline constexpr char const* LeftOutLogsKey = "logs_left_out";

// "Tillgrove-diagnostics-YYYYMMDD-HHMM.zip" for the local time now.
[[nodiscard]] std::string diagnostics_file_name();

// Where an archive is written, and the dialog that says so.
struct DiagnosticsPlace
{
    std::filesystem::path path;
    std::string title;
    std::string message; // names the file and its folder before the support address
};

// The archive `name` on the Desktop when there is one, else in the profile folder, else in `current`
// (the process's folder; empty when unknown, which leaves the bare name).
[[nodiscard]] DiagnosticsPlace diagnostics_place(std::optional<std::filesystem::path> const& desktop,
                                                 std::optional<std::filesystem::path> const& profile,
                                                 std::filesystem::path const& current,
                                                 std::string const& name);

// Writes the archive at `path` (created first, replaced when it exists, readable by its owner only):
// versions.json (with UnreadableCredentialsNote when the stored values could not be read, and the logs
// left out), state.json (read again from the data folder), status.json and logs/<name> for every log,
// each redacted, the names of the logs too. Logs are opened one at a time, each twice: once to learn
// which are left out, then to be read. A log is read through no link and only when it is a regular file
// with no second link, up to the size it had when it was opened; any other, and one that can't be opened,
// is left out and named with the reason. A tail read from inside a log begins at its first whole line
// (one with no line break is hidden whole); where the log ends, a stored value's exact form cut short
// there is hidden once ShortestHiddenValue bytes of it show.
// Gives `path`, or the system's or the zip writer's error (a log that can't be read, or that fails the
// checks only at its second opening, is one); an archive stopped by an error keeps the entries written so
// far. Blocks; one archive is written at a time in this process.
[[nodiscard]] base::Result<std::filesystem::path> write_diagnostics_zip(core::DataDir const& data,
                                                                        std::filesystem::path const& path,
                                                                        DiagnosticsSummary const& summary,
                                                                        StoredCredentials const& stored);

// Gathers the summary (gate status through the control API when it answers, the supervisor's view of
// the services), writes the archive on the blocking pool, then shows it in the file manager and tells
// the user where it is. Gives the archive's path or the error's text; on an error nothing is shown.
[[nodiscard]] boost::asio::awaitable<base::Result<std::filesystem::path>> diagnostics_bundle(App& app);

// The window command "diagnostics_save": the archive's path as a JSON string, or the error's text.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::json>> diagnostics_save(App& app);

} // namespace tillgrove::window
