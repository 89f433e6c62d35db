/*
 * Keeps a login item as an XDG autostart desktop entry, together with the app icon that the entry
 * names in the user's hicolor theme. set_login_item installs the icon first and falls back to an
 * entry without an Icon line if that fails. It then writes the entry under a unique temporary
 * name, synced, and replaces the target with it. remove_login_item deletes the entry, removes the
 * icon files only when no other autostart entry and no installed launcher still names the icon,
 * and then prunes folders left empty.
 */
#include "platform/login_items.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_icons.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/desktop_entry.h"

namespace tillgrove::platform
{

namespace linux_forms
{

std::optional<std::filesystem::path> autostart_folder()
{
    // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative value falls back to the
    // profile folder.
    char const* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
    {
        return std::filesystem::path(config) / "autostart";
    }
    if (auto home = profile_folder())
    {
        return *home / ".config" / "autostart";
    }
    return std::nullopt;
}

// Spaces become dashes and only ASCII capitals are lowered, so "Tillgrove Agent" gives
// "tillgrove-agent.desktop".
std::string desktop_file_name(std::string_view item)
{
    std::string name;
    for (char c : item)
    {
        if (c == ' ')
        {
            name.push_back('-');
        }
        else if (c >= 'A' && c <= 'Z')
        {
            name.push_back(static_cast<char>(c - 'A' + 'a'));
        }
        else
        {
            name.push_back(c);
        }
    }
    return name + ".desktop";
}

// Escapes in two layers. First each argument is quoted by the Exec key's rules: a backslash goes
// before " ` $ and \, and % is doubled so it is not read as a field code. Then the whole line is
// escaped as a desktop-file string, which doubles every backslash again. Example: the argument a"b
// becomes "a\"b" and then "a\\"b" in the file.
std::string exec_value(std::vector<std::string> const& argv)
{
    std::string quoted;
    for (auto const& arg : argv)
    {
        if (!quoted.empty())
        {
            quoted.push_back(' ');
        }
        quoted.push_back('"');
        for (char c : arg)
        {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
            {
                quoted.push_back('\\');
                quoted.push_back(c);
            }
            else if (c == '%')
            {
                quoted += "%%";
            }
            else
            {
                quoted.push_back(c);
            }
        }
        quoted.push_back('"');
    }
    std::string value;
    for (char c : quoted)
    {
        switch (c)
        {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

std::optional<std::filesystem::path> icon_theme_folder()
{
    if (auto data = local_data_folder())
    {
        return *data / "icons" / "hicolor";
    }
    return std::nullopt;
}

// One PNG under <size>x<size>/apps for each drawn size, plus one scalable SVG. install_icon and
// remove_icon share this list, so they touch the same paths.
std::vector<IconFile> icon_files()
{
    std::string const png = std::string(IconName) + ".png";
    std::vector<IconFile> files;
    for (auto const& drawing : app_icon_pngs())
    {
        auto const size = std::to_string(drawing.size);
        files.push_back({std::filesystem::path(size + "x" + size) / "apps" / png, drawing.bytes});
    }
    files.push_back({std::filesystem::path("scalable/apps") / (std::string(IconName) + ".svg"), app_icon_svg()});
    return files;
}

base::Result<void> install_icon()
{
    auto theme = icon_theme_folder();
    if (!theme)
    {
        return base::fail(base::ErrorCode::NotFound, std::strerror(ENOENT));
    }
    for (auto const& file : icon_files())
    {
        auto const path = *theme / file.path;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
        {
            return base::fail(ec.message());
        }
        // Written beside and renamed, so a panel never reads half an image.
        std::string temp = path.string() + ".XXXXXX";
        // mkstemp turns the trailing XXXXXX into a unique suffix and creates the file. The
        // descriptor is closed because write_file reopens the file by its path.
        int fd = ::mkstemp(temp.data());
        if (fd < 0)
        {
            return base::fail(std::strerror(errno));
        }
        ::close(fd);
        auto written = write_file(temp, file.bytes);
        if (written)
        {
            // Readable like any other theme image.
            (void)::chmod(temp.c_str(), 0644);
            written = swap_into(temp, path);
        }
        // After a swap the temporary name holds the old image.
        (void)::unlink(temp.c_str());
        if (!written)
        {
            return written;
        }
    }
    return {};
}

// Walks upward from inner beneath top. For icons/hicolor/48x48/apps it tries apps, then 48x48,
// hicolor and icons, and stops at the first folder that still holds something. An already missing
// folder does not stop the walk, and top itself is never removed.
void remove_empty_folders(std::filesystem::path const& top, std::filesystem::path const& inner)
{
    // rmdir removes only an empty folder and never a link.
    for (auto folder = inner; !folder.empty() && folder != folder.parent_path(); folder = folder.parent_path())
    {
        if (::rmdir((top / folder).c_str()) != 0 && errno != ENOENT)
        {
            return;
        }
    }
}

void remove_icon()
{
    auto data = local_data_folder();
    if (!data)
    {
        return;
    }
    auto const theme = std::filesystem::path("icons") / "hicolor";
    for (auto const& file : icon_files())
    {
        (void)remove_file(*data / theme / file.path);
        // Only the folder part of the icon's path is passed, so the pruning stops below the data
        // folder.
        remove_empty_folders(*data, theme / file.path.parent_path());
    }
}

std::string desktop_entry(std::string_view name, std::vector<std::string> const& argv, bool with_icon)
{
    // NoDisplay=true keeps the entry out of application menus while autostart still runs it.
    return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + exec_value(argv) + "\n" +
           (with_icon ? "Icon=" + std::string(IconName) + "\n" : std::string()) + "NoDisplay=true\n";
}

} // namespace linux_forms

namespace
{

base::Result<std::filesystem::path> item_path(std::string_view name)
{
    auto folder = linux_forms::autostart_folder();
    if (!folder)
    {
        return base::fail(base::ErrorCode::NotFound, std::strerror(ENOENT));
    }
    // The file name comes from the item's name, so setting the same name twice replaces one entry.
    return *folder / linux_forms::desktop_file_name(name);
}

// True when an entry in the autostart folder other than `except`, or the installed launcher, names the icon.
bool icon_still_named(std::filesystem::path const& folder, std::filesystem::path const& except)
{
    // An installed launcher names the icon too, so the icon stays while that launcher exists.
    if (auto data = local_data_folder();
        data && ::access((*data / "applications" / linux_forms::LauncherFileName).c_str(), F_OK) == 0)
    {
        return true;
    }
    std::string const line = "\nIcon=" + std::string(linux_forms::IconName) + "\n";
    std::error_code ec;
    // With the error code form, an unreadable folder yields no entries, and the icon counts as
    // unnamed there.
    for (auto const& entry : std::filesystem::directory_iterator(folder, ec))
    {
        if (entry.path() == except || entry.path().extension() != ".desktop")
        {
            continue;
        }
        // Matching the whole line, newlines included, keeps a longer icon name that merely starts
        // with IconName from counting.
        if (auto text = read_file(entry.path()); text && text->find(line) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

} // namespace

base::Result<void> set_login_item(std::string_view name, std::vector<std::string> const& argv)
{
    auto path = item_path(name);
    if (!path)
    {
        return tl::unexpected(path.error());
    }
    if (auto r = create_private_dirs(path->parent_path()); !r)
    {
        return r;
    }
    // A temporary name of its own, so two processes setting the item at once can't take each other's.
    std::string temp = path->string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        return base::fail(std::strerror(errno));
    }
    ::close(fd);
    // An entry names the icon only once it is in place: a failure costs the entry its icon, not its start.
    bool const with_icon = linux_forms::install_icon().has_value();
    if (auto r = write_file_synced(temp, linux_forms::desktop_entry(name, argv, with_icon)); !r)
    {
        (void)::unlink(temp.c_str());
        return r;
    }
    // On success the temporary name is gone, so the unlink is needed only on failure.
    auto replaced = replace_file(temp, *path);
    if (!replaced)
    {
        (void)::unlink(temp.c_str());
    }
    return replaced;
}

base::Result<void> remove_login_item(std::string_view name)
{
    auto path = item_path(name);
    if (!path)
    {
        // Without a folder there is no item either.
        return {};
    }
    auto removed = remove_file(*path);
    // A missing entry counts as already removed, so the icon and folder cleanup still run.
    if (!removed && removed.error().code != base::ErrorCode::NotFound)
    {
        return removed;
    }
    if (!icon_still_named(path->parent_path(), *path))
    {
        linux_forms::remove_icon();
    }
    // The folder setting an item makes goes with the last item in it.
    linux_forms::remove_empty_folders(path->parent_path().parent_path(), path->parent_path().filename());
    return {};
}

bool login_item_exists(std::string_view name)
{
    auto path = item_path(name);
    struct stat st
    {
    };
    // stat follows links, and any file at the path counts as an existing item.
    return path && ::stat(path->c_str(), &st) == 0;
}

} // namespace tillgrove::platform
