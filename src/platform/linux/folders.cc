/*
 * Finds this user's standard folders, taking an environment variable only when it holds an
 * absolute path and otherwise falling back on the password database or GLib. The local data and
 * desktop folders both go through profile_folder, so an unset or relative HOME sends each of them
 * to the passwd entry of the real user id.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <vector>

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

namespace tillgrove::platform
{

namespace
{

std::optional<std::filesystem::path> absolute_env(char const* name)
{
    char const* value = std::getenv(name);
    // A relative value, such as "share", counts as unset rather than being resolved against the
    // working folder.
    if (value == nullptr || *value == '\0' || value[0] != '/')
    {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

} // namespace

std::optional<std::filesystem::path> profile_folder()
{
    if (auto home = absolute_env("HOME"))
    {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system sets no limit, and a fixed 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
    {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> local_data_folder()
{
    if (auto xdg = absolute_env("XDG_DATA_HOME"))
    {
        return xdg;
    }
    if (auto home = profile_folder())
    {
        // With no usable XDG_DATA_HOME, a home of /home/u gives /home/u/.local/share.
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> runtime_folder()
{
    return absolute_env("XDG_RUNTIME_DIR");
}

std::optional<std::filesystem::path> desktop_folder()
{
    // GLib reads user-dirs.dirs; it answers the home folder itself when no Desktop is configured.
    g_reload_user_special_dirs_cache();
    char const* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    if (desktop == nullptr)
    {
        return std::nullopt;
    }
    std::filesystem::path path(desktop);
    std::error_code ec;
    // A configured Desktop that doesn't exist, or can't be checked, counts as none.
    if (!std::filesystem::is_directory(path, ec))
    {
        return std::nullopt;
    }
    // equivalent compares the device and inode, so a Desktop that is a link to the home folder
    // also counts as none.
    if (auto home = profile_folder(); home && std::filesystem::equivalent(path, *home, ec))
    {
        return std::nullopt;
    }
    return path;
}

} // namespace tillgrove::platform
