#include "core/data_dir.h"

#include <cstdlib>

#include "platform/folders.h"

namespace tillgrove::core
{

DataDir data_dir(std::optional<std::filesystem::path> const& local_data_folder)
{
    if (char const* given = std::getenv("TILLGROVE_DATA_DIR"))
    {
        return DataDir{std::filesystem::path(given), false};
    }
    if (local_data_folder)
    {
        return DataDir{*local_data_folder / AppFolderName, false};
    }
    return DataDir{std::filesystem::path(AppFolderName), false};
}

DataDir data_dir()
{
    return data_dir(platform::local_data_folder());
}

} // namespace tillgrove::core
