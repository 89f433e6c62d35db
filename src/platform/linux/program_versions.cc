#include "platform/program_versions.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/random.h"

namespace tillgrove::platform
{

namespace
{

namespace fs = std::filesystem;

base::Error system_error(int err)
{
    return base::Error{base::ErrorCode::Other, std::strerror(err)};
}

base::Result<void> from_errno(int result)
{
    if (result != 0)
    {
        return tl::unexpected(system_error(errno));
    }
    return {};
}

// Flushes a file or a folder's entries to disk.
base::Result<void> sync_path(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return tl::unexpected(system_error(errno));
    }
    int const result = ::fsync(fd);
    int const err = errno;
    ::close(fd);
    if (result != 0)
    {
        return tl::unexpected(system_error(err));
    }
    return {};
}

// True when some process runs an executable from inside `folder` (a canonical path). Processes of
// other users can't be read and don't count: a user's versions are run by that user.
bool folder_in_use(fs::path const& folder)
{
    auto const prefix = folder.string() + "/";
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec))
    {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        std::error_code link_ec;
        auto const exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec && exe.string().starts_with(prefix))
        {
            return true;
        }
    }
    // A /proc that can't be read can't show the folder unused.
    return static_cast<bool>(ec);
}

// Removes what the versions folder holds besides `current`, the lock and the folders still in use.
// Runs under the install lock, so a staging folder found here was left by an install that died.
void remove_unused(fs::path const& versions, std::string const& current)
{
    std::error_code ec;
    auto const canonical = fs::canonical(versions, ec);
    if (ec)
    {
        return;
    }
    std::vector<fs::path> unused;
    for (auto const& entry : fs::directory_iterator(canonical, ec))
    {
        auto const name = entry.path().filename().string();
        if (name == current || name == ".lock" || !entry.is_directory(ec) || entry.is_symlink(ec))
        {
            continue;
        }
        bool const abandoned = name.starts_with(".") && name.ends_with(".part");
        if (abandoned || !folder_in_use(entry.path()))
        {
            unused.push_back(entry.path());
        }
    }
    for (auto const& folder : unused)
    {
        // A folder that can't be removed now is tried again at the next install.
        fs::remove_all(folder, ec);
    }
}

// Makes the filled folder's program runnable and flushes its files and the folder itself to disk.
base::Result<void> seal_version(fs::path const& staging, fs::path const& program_name)
{
    auto const executable = staging / program_name;
    struct stat st
    {
    };
    if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return base::fail(base::ErrorCode::Invalid,
                          "The new version holds no program named " + program_name.string() + ".");
    }
    if (auto r = from_errno(::chmod(executable.c_str(), 0755)); !r)
    {
        return r;
    }
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(staging, ec))
    {
        if (entry.is_regular_file(ec))
        {
            if (auto r = sync_path(entry.path()); !r)
            {
                return r;
            }
        }
    }
    if (ec)
    {
        return base::fail(base::ErrorCode::Other, ec.message());
    }
    return from_errno(::chmod(staging.c_str(), 0755)).and_then([&] { return sync_path(staging); });
}

} // namespace

fs::path stable_program_path(fs::path const& executable)
{
    auto const version_folder = executable.parent_path();
    if (version_folder.parent_path().filename() == VersionsFolderName)
    {
        return version_folder.parent_path().parent_path() / executable.filename();
    }
    return executable;
}

base::Result<fs::path> program_path()
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    // An executable replaced while it runs is shown with this mark.
    constexpr std::string_view deleted = " (deleted)";
    if (auto text = exe.string(); text.ends_with(deleted))
    {
        exe = text.substr(0, text.size() - deleted.size());
    }
    return stable_program_path(exe);
}

base::Result<fs::path> install_program_version(fs::path const& program,
                                               std::string const& version,
                                               std::function<base::Result<void>(fs::path const& folder)> const& fill)
{
    if (!program.is_absolute() || !program.has_filename() || version.empty() ||
        version.find('/') != std::string::npos || version.starts_with("."))
    {
        return base::fail(base::ErrorCode::Invalid, "The program's path or the version's name is not usable.");
    }
    auto const versions = program.parent_path() / VersionsFolderName;
    if (::mkdir(versions.c_str(), 0755) != 0 && errno != EEXIST)
    {
        return tl::unexpected(system_error(errno));
    }
    auto lock = FileLock::acquire(versions / ".lock");
    if (!lock)
    {
        return tl::unexpected(lock.error());
    }

    auto const id = random_hex(6);
    auto const name = version + "-" + id;
    auto const staging = versions / ("." + name + ".part");
    auto const folder = versions / name;
    if (auto r = from_errno(::mkdir(staging.c_str(), 0700)); !r)
    {
        return tl::unexpected(r.error());
    }
    std::error_code ec;
    auto abandon = [&](base::Error error) -> base::Result<fs::path>
    {
        // Whatever is left is removed by the next install's clean-up.
        fs::remove_all(staging, ec);
        fs::remove_all(folder, ec);
        return tl::unexpected(std::move(error));
    };

    if (auto r = fill(staging); !r)
    {
        return abandon(r.error());
    }
    if (auto r = seal_version(staging, program.filename()); !r)
    {
        return abandon(r.error());
    }
    if (auto r = from_errno(::rename(staging.c_str(), folder.c_str())).and_then([&] { return sync_path(versions); });
        !r)
    {
        return abandon(r.error());
    }

    // The link is relative, so the installation folder can be moved as a whole.
    auto const target = fs::path(VersionsFolderName) / name / program.filename();
    auto const link = program.parent_path() / ("." + program.filename().string() + ".link-" + id);
    if (auto r = from_errno(::symlink(target.c_str(), link.c_str())); !r)
    {
        return abandon(r.error());
    }
    if (auto r = from_errno(::rename(link.c_str(), program.c_str())); !r)
    {
        ::unlink(link.c_str());
        return abandon(r.error());
    }
    // The link is in place; a failed flush of its folder can't be undone and is not an error.
    (void)sync_path(program.parent_path());
    remove_unused(versions, name);
    return folder;
}

void remove_unused_versions(fs::path const& program)
{
    auto const versions = program.parent_path() / VersionsFolderName;
    std::error_code ec;
    if (!fs::is_directory(versions, ec))
    {
        return;
    }
    auto lock = FileLock::try_acquire(versions / ".lock");
    if (!lock || !*lock)
    {
        return;
    }
    // The version P names stays; a P that is no link (a plain program put back by hand) names none.
    std::string current;
    auto const target = fs::read_symlink(program, ec);
    if (!ec && target.parent_path().parent_path() == VersionsFolderName)
    {
        current = target.parent_path().filename().string();
    }
    remove_unused(versions, current);
}

base::Error restart_program(std::vector<std::string> const& args)
{
    auto program = program_path();
    if (!program)
    {
        return program.error();
    }
    std::vector<std::string> copy = args;
    if (copy.empty())
    {
        copy.push_back(program->string());
    }
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (auto& arg : copy)
    {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(program->c_str(), argv.data());
    return system_error(errno);
}

int current_process_id()
{
    return static_cast<int>(::getpid());
}

void wait_for_replaced_program(std::chrono::milliseconds limit)
{
    char const* from = std::getenv(UpdatedFromVariable);
    if (from == nullptr)
    {
        return;
    }
    std::string const pid_text(from);
    ::unsetenv(UpdatedFromVariable);
    int pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0)
    {
        return;
    }
    auto const until = std::chrono::steady_clock::now() + limit;
    auto const stat = "/proc/" + std::to_string(pid) + "/stat";
    while (std::chrono::steady_clock::now() < until)
    {
        auto text = read_file(stat);
        if (!text)
        {
            return;
        }
        // The state follows the command name, which is in parentheses and may hold any byte.
        auto const close = text->rfind(')');
        if (close == std::string::npos || close + 2 >= text->size() || (*text)[close + 2] == 'Z' ||
            (*text)[close + 2] == 'X')
        {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tillgrove::platform
