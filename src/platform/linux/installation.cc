#include "platform/installation.h"

#include <system_error>

#include "platform/linux/desktop_entry.h"
#include "platform/program_versions.h"

namespace tillgrove::platform
{

namespace fs = std::filesystem;

std::optional<base::Result<void>> remove_installed_program(fs::path const& program)
{
    auto const folder = program.parent_path();
    if (!program.is_absolute() || program.filename() != "tillgrove" || folder.filename() != "tillgrove" ||
        folder.parent_path().filename() != "lib")
    {
        return std::nullopt;
    }
    auto const prefix = folder.parent_path().parent_path();
    std::error_code first;
    auto note = [&](std::error_code const& ec)
    {
        if (ec && !first)
        {
            first = ec;
        }
    };
    std::error_code ec;

    fs::remove(prefix / "share" / "applications" / linux_forms::LauncherFileName, ec);
    note(ec);
    for (auto const& icon : linux_forms::icon_files())
    {
        fs::remove(prefix / "share" / "icons" / "hicolor" / icon.path, ec);
        note(ec);
    }
    // The command is removed only when it is the install's link to this program.
    auto const command = prefix / "bin" / "tillgrove";
    if (fs::is_symlink(command, ec))
    {
        auto const target = fs::read_symlink(command, ec);
        if (!ec && (command.parent_path() / target).lexically_normal() == program.lexically_normal())
        {
            fs::remove(command, ec);
            note(ec);
        }
    }
    // remove_all never follows a link, so a version folder's link out of the folder leaves its target.
    for (auto const* name : {"tillgrove", WindowModuleName, VersionsFolderName})
    {
        fs::remove_all(folder / name, ec);
        note(ec);
    }
    // The folders the install made go when they are empty; anything someone put there keeps its
    // folder and those above it. The applications folder goes first, so "share" can go with the icons.
    linux_forms::remove_empty_folders(prefix, fs::path("lib") / "tillgrove");
    linux_forms::remove_empty_folders(prefix, "bin");
    linux_forms::remove_empty_folders(prefix, fs::path("share") / "applications");
    for (auto const& icon : linux_forms::icon_files())
    {
        linux_forms::remove_empty_folders(prefix, fs::path("share") / "icons" / "hicolor" / icon.path.parent_path());
    }
    if (first)
    {
        return base::Result<void>(base::fail(first.message()));
    }
    return base::Result<void>();
}

} // namespace tillgrove::platform
