/*
 * Finds where the per-user data folder lives, decides which top-level entry names belong to the
 * program, and picks the folder for the tray images. data_dir stops at the first source that
 * applies: the environment variable, then the given local-data folder, then a relative path.
 * is_own_entry builds every name it accepts from the constants in core/data_dir.h.
 */
#include "core/data_dir.h"

#include <algorithm>
#include <array>

#include "core/json_file.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace tillgrove::core
{

DataDir data_dir(std::optional<std::filesystem::path> const& local_data_folder)
{
    bool const windows = platform::system_forms().windows;
    // The variable wins even over a given local-data folder, and its value is used as the root as
    // it stands, with no AppFolderName appended.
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

bool is_own_entry(std::string_view name)
{
    constexpr std::array<std::string_view, 3> json_files{StateFile, GateFile, PhonesFile};
    constexpr std::array<std::string_view, 4> others{SupervisorFolder, LogsFolder, InstallLockFile, TrayFolder};
    constexpr std::array<std::string_view, 4> parts{RuntimeFolder, ConnectorFolder, GitFolder, EngineFolder};
    for (auto const file : json_files)
    {
        if (name == file || name == temp_path_for(file).filename().native() || is_set_aside_name(file, name))
        {
            return true;
        }
    }
    if (std::find(others.begin(), others.end(), name) != others.end())
    {
        return true;
    }
    // A part's folder matches bare or with exactly one install suffix: engine, engine.new and
    // engine.download pass, while engine2 and engine.new.old do not.
    for (auto const part : parts)
    {
        if (name.starts_with(part))
        {
            auto const rest = name.substr(part.size());
            if (rest.empty() || rest == DownloadSuffix || rest == NewFolderSuffix || rest == OldFolderSuffix)
            {
                return true;
            }
        }
    }
    std::string_view const prefix = UpdateDownloadPrefix;
    std::string_view const suffix = DownloadSuffix;
    // The strict size test demands at least one digit: update-.download has 16 characters (prefix
    // 7 plus suffix 9) and is refused, while update-3fa.download passes; upper-case hex digits
    // fail the check below.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
    {
        auto const digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    }
    return false;
}

std::optional<std::filesystem::path> runtime_tray_image_folder()
{
    if (auto runtime = platform::runtime_folder())
    {
        return *runtime / "tillgrove";
    }
    return std::nullopt;
}

std::filesystem::path tray_image_folder(DataDir const& data)
{
    return runtime_tray_image_folder().value_or(data.root / TrayFolder);
}

} // namespace tillgrove::core
