#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tillgrove::core
{

// The per-user data folder that holds every file of the system.
struct DataDir
{
    std::filesystem::path root;
    // Selects the Windows forms of system-dependent names (".exe", ';' in PATH lists). This build
    // always runs on Linux, so every DataDir it makes has it clear.
    bool windows = false;
};

// TILLGROVE_DATA_DIR when present (even empty: the current folder), else the local-data folder joined
// with "com.fennawick.tillgrove", else that name relative to the current folder. Creates nothing.
[[nodiscard]] DataDir data_dir(std::optional<std::filesystem::path> const& local_data_folder);

// The same with the local-data folder this platform gives.
[[nodiscard]] DataDir data_dir();

inline constexpr char const* AppFolderName = "com.fennawick.tillgrove";

// The entries Tillgrove makes at the top of its data folder. Every path the program builds in the
// folder starts with one of these names, and removal counts as Tillgrove's own what is_own_entry
// derives from them.
inline constexpr char const* StateFile = "state.json";
inline constexpr char const* GateFile = "gate.json";
inline constexpr char const* PhonesFile = "phones.json";
inline constexpr char const* SupervisorFolder = "supervisor";
inline constexpr char const* LogsFolder = "logs";
inline constexpr char const* RuntimeFolder = "runtime";
inline constexpr char const* ConnectorFolder = "connector";
inline constexpr char const* GitFolder = "git";
inline constexpr char const* EngineFolder = "engine";
// Held by every install of the parts; made by the first and kept.
inline constexpr char const* InstallLockFile = "install.lock";

// The entries of SupervisorFolder: the service plan, the supervisor's status, the lock the supervisor
// holds while it runs, the lock every change of the plan is made under, and the folder of requests.
inline constexpr char const* PlanFile = "services.json";
inline constexpr char const* StatusFile = "status.json";
inline constexpr char const* SupervisorLockFile = "supervisor.lock";
inline constexpr char const* PlanLockFile = "services.lock";
inline constexpr char const* RequestsFolder = "requests";
// The tray's images, when the user has no runtime folder.
inline constexpr char const* TrayFolder = "tray";

// Where the window writes the tray's images: "tillgrove" in the user's runtime folder (none when the
// session names no runtime folder), else TrayFolder in the data folder.
[[nodiscard]] std::optional<std::filesystem::path> runtime_tray_image_folder();
[[nodiscard]] std::filesystem::path tray_image_folder(DataDir const& data);

// What an install leaves beside a part's folder while it works, or after it died: the download, the
// unpacked new folder and the folder it replaces.
inline constexpr char const* DownloadSuffix = ".download";
inline constexpr char const* NewFolderSuffix = ".new";
inline constexpr char const* OldFolderSuffix = ".old";

// An update of the program is downloaded to this prefix, lower-case hex digits and DownloadSuffix.
inline constexpr char const* UpdateDownloadPrefix = "update-";

// True when `name`, an entry at the top of a data folder, is one Tillgrove makes: a name above, the
// temporary file or a set-aside copy of one of its JSON files (see core/json_file.h), an install's
// leftover beside one of its folders, or an update's download.
[[nodiscard]] bool is_own_entry(std::string_view name);

} // namespace tillgrove::core
