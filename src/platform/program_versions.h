#pragma once

// The installed program and its updates.
//
// The program has a stable path P (what login items, the supervisor's plan and the user start). P is
// either the executable itself, as a build or a first install leaves it, or a symbolic link into
// the versions folder beside it: "<P's folder>/tillgrove-versions/<version>-<id>/<P's name>", with
// the window module and anything else of that version in the same folder. An update fills a new
// version folder and then renames a new link over P, one atomic step: a crash at any point leaves P
// starting a complete version, and processes that still run an older version keep their files until
// they end. A version folder is removed only when P no longer points into it and no process runs
// an executable from it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tillgrove::platform
{

inline constexpr char const* VersionsFolderName = "tillgrove-versions";
// The window module, beside the executable in its folder.
inline constexpr char const* WindowModuleName = "tillgrove-shell.so";

// The stable path of the running program: P for an executable inside a version folder, else the
// executable's own path. The error is the system's text.
[[nodiscard]] base::Result<std::filesystem::path> program_path();

// The same for a given executable path, as the running program's would be resolved.
[[nodiscard]] std::filesystem::path stable_program_path(std::filesystem::path const& executable);

// Fills a new version folder for `program` (its stable path) and makes P point into it.
//
// One install runs at a time across processes (a lock file in the versions folder). `fill` gets a
// new, empty, private folder and must leave P's name in it as the executable; it is made
// executable (0755) and every file at the folder's top is flushed to disk before the folder is
// renamed into place and the link replaced. Version folders that nothing uses any more are removed
// afterwards. `version` must be a plain name (no '/'). Gives the new version folder; on an error
// (fill's own, or the system's text) P is unchanged. Blocks.
[[nodiscard]] base::Result<std::filesystem::path>
install_program_version(std::filesystem::path const& program,
                        std::string const& version,
                        std::function<base::Result<void>(std::filesystem::path const& folder)> const& fill);

// Removes the version folders beside `program` (its stable path) that P no longer points into and
// no process runs an executable from, and staging folders of installs that died. Does nothing while
// an install runs: that install clears them itself. Blocks.
void remove_unused_versions(std::filesystem::path const& program);

// Replaces this process with the program at its stable path, so that a restart after an update starts
// the new version, never the file this process was started from. `args` is the command line, its
// own name first. Returns only when that failed, with the system's text.
[[nodiscard]] base::Error restart_program(std::vector<std::string> const& args);

// An updated window application is started while the one it replaces is still ending; this
// variable gives it that process's id, so it can wait for it before claiming the desktop.
inline constexpr char const* UpdatedFromVariable = "TILLGROVE_UPDATED_FROM";

// The running process's id.
[[nodiscard]] int current_process_id();

// In a program started with UpdatedFromVariable: removes the variable from the environment (nothing
// this program starts replaces anything) and waits until that process has ended (gone, or ended and
// not yet reaped) or the limit has passed. Does nothing without the variable.
void wait_for_replaced_program(std::chrono::milliseconds limit);

} // namespace tillgrove::platform
