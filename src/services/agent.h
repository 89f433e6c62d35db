#pragma once

#include <filesystem>
#include <optional>

namespace tillgrove::services
{

// The coding agent's program in the profile folder (".local/bin/claude", "claude.exe" on Windows)
// when something exists at that path (a link is followed), else none.
[[nodiscard]] std::optional<std::filesystem::path> agent_path(std::filesystem::path const& profile,
                                                              bool windows = false);

} // namespace tillgrove::services
