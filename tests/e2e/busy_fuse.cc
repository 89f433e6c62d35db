// A file system that keeps a file while it is in use, as NFS keeps the ".nfs…" name of a file deleted
// while still open: its root holds the folder com.fennawick.tillgrove with state.json and
// .nfs0000000000000001, and unlinking the latter fails with EBUSY. Everything else can be deleted;
// nothing can be made, written or renamed.
//
//   tg_busy_fuse MOUNTPOINT
#define FUSE_USE_VERSION 35

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <fuse.h>
#include <sys/stat.h>

namespace
{

std::string const Folder = "/com.fennawick.tillgrove";
std::string const Busy = ".nfs0000000000000001";
bool folder_there = true;
std::set<std::string> files{"state.json", Busy};

// The name of a file in the folder, or empty for any other path.
std::string file_of(char const* path)
{
    std::string const text = path;
    if (text.size() > Folder.size() + 1 && text.starts_with(Folder + "/"))
    {
        return text.substr(Folder.size() + 1);
    }
    return {};
}

int getattr(char const* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0 || (folder_there && path == Folder))
    {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto const name = file_of(path);
    if (folder_there && files.contains(name))
    {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int readdir(char const* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (std::strcmp(path, "/") == 0)
    {
        if (folder_there)
        {
            fill(buffer, Folder.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        }
        return 0;
    }
    if (!folder_there || path != Folder)
    {
        return -ENOENT;
    }
    for (auto const& name : files)
    {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int unlink(char const* path)
{
    auto const name = file_of(path);
    if (name == Busy)
    {
        return -EBUSY;
    }
    return files.erase(name) == 1 ? 0 : -ENOENT;
}

int rmdir(char const* path)
{
    if (!folder_there || path != Folder)
    {
        return -ENOENT;
    }
    if (!files.empty())
    {
        return -ENOTEMPTY;
    }
    folder_there = false;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: tg_busy_fuse MOUNTPOINT\n");
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    char name[] = "tg_busy_fuse";
    char foreground[] = "-f";
    char single[] = "-s";
    char* args[] = {name, foreground, single, argv[1], nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
