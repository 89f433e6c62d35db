#include "services/agent.h"

#include <system_error>

namespace tillgrove::services
{

std::optional<std::filesystem::path> agent_path(std::filesystem::path const& profile, bool windows)
{
    auto const path = profile / ".local" / "bin" / (windows ? "claude.exe" : "claude");
    std::error_code ec;
    auto const status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
    {
        return std::nullopt;
    }
    return path;
}

} // namespace tillgrove::services
