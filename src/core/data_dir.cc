#include "core/data_dir.h"

#include "platform/folders.h"
#include "platform/system.h"

namespace tillgrove::core
{

DataDir data_dir(std::optional<std::filesystem::path> const& local_data_folder)
{
    bool const windows = platform::system_forms().windows;
    if (auto given = platform::environment_variable("TILLGROVE_DATA_DIR"))
    {
        return DataDir{std::filesystem::path(*given), windows};
    }
    if (local_data_folder)
    {
        return DataDir{*local_data_folder / AppFolderName, windows};
    }
    return DataDir{std::filesystem::path(AppFolderName), windows};
}

DataDir data_dir()
{
    return data_dir(platform::local_data_folder());
}

} // namespace tillgrove::core
