#pragma once

// The window commands of the "projects" step: projects_candidates proposes the usual project folders
// under the home folder, projects_choose records the user's pick as the engine's workspace root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

inline constexpr char const* NoSuchFolder = "That folder doesn't exist.";
inline constexpr char const* FolderNotWritable = "Tillgrove can't write to that folder. Choose another one.";

struct Folder
{
    std::filesystem::path path;
    std::uint64_t repos = 0;
    bool is_protected = false; // always false here
};

// The folder as JSON: "path", "repos", "protected" in that order. Fails with "path contains invalid
// UTF-8 characters" when the path is not valid UTF-8.
[[nodiscard]] base::Result<nlohmann::ordered_json> folder_record(Folder const& folder);

// How many entries directly inside the folder hold a ".git" (folder or file, links followed); 0
// when the folder can't be listed. Entries that can't be read are skipped.
[[nodiscard]] std::uint64_t count_repos(std::filesystem::path const& folder);

// The home folder joined with each "/"-separated piece of `name`, when that is an existing folder.
[[nodiscard]] std::optional<std::filesystem::path> candidate_path(std::filesystem::path const& home,
                                                                  std::string_view name);

// The names tried under the home folder, in order. On Windows the designed list; on Linux each name
// is followed by its lower-case spelling where that differs, and "dev" follows "workspace".
[[nodiscard]] std::vector<std::string> candidate_names(bool windows);

// The existing candidate folders under `home`, most repositories first, list order among equals, for
// this system's names. On Linux a folder reached by two names is proposed once, by the first.
[[nodiscard]] std::vector<Folder> candidate_folders(std::filesystem::path const& home);
[[nodiscard]] std::vector<Folder> candidate_folders(std::filesystem::path const& home, bool windows);

// The candidates under the user's profile folder (else names relative to the working folder).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> projects_candidates(App& app);

// Records the folder as projects_dir (the path as sent), adds "projects" and saves; once the address
// step is done, also asks the supervisor to restart the engine. Fails with NoSuchFolder when the path
// is not an existing folder, FolderNotWritable when this user can't write into it, the save's error
// (the change stays in memory, no restart) or the restart request's error (the choice stays saved).
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> projects_choose(App& app, std::string path);

} // namespace tillgrove::window
