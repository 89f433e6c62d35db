#pragma once

#include <filesystem>
#include <optional>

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

} // namespace tillgrove::core
