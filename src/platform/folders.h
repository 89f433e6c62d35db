#pragma once

#include <filesystem>
#include <optional>

namespace tillgrove::platform
{

// The user's local application-data folder, or none when it can't be found.
[[nodiscard]] std::optional<std::filesystem::path> local_data_folder();

// The user's profile (home) folder, or none.
[[nodiscard]] std::optional<std::filesystem::path> profile_folder();

// The user's runtime folder: private to the user and emptied when they log out. None when the session
// names none.
[[nodiscard]] std::optional<std::filesystem::path> runtime_folder();

// The user's Desktop folder when it exists as a folder, else none.
[[nodiscard]] std::optional<std::filesystem::path> desktop_folder();

} // namespace tillgrove::platform
