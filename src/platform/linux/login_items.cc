#include "platform/login_items.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/desktop_entry.h"

namespace tillgrove::platform
{

namespace linux_forms
{

std::optional<std::filesystem::path> autostart_folder()
{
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

std::string desktop_entry(std::string_view name, std::vector<std::string> const& argv)
{
    return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + exec_value(argv) +
           "\nNoDisplay=true\n";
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
    return *folder / linux_forms::desktop_file_name(name);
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
    if (auto r = write_file_synced(temp, linux_forms::desktop_entry(name, argv)); !r)
    {
        (void)::unlink(temp.c_str());
        return r;
    }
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
    if (!removed && removed.error().code == base::ErrorCode::NotFound)
    {
        return {};
    }
    return removed;
}

bool login_item_exists(std::string_view name)
{
    auto path = item_path(name);
    struct stat st
    {
    };
    return path && ::stat(path->c_str(), &st) == 0;
}

} // namespace tillgrove::platform
