// The data folder's deletion on a tree of many small files, run once per call so that a script can
// time it and count its system calls beside `rm -rf` (folder_deletion.sh).
//
//   bench_folder_deletion make FOLDER FILES   makes a tree of FILES files in packages as npm lays them
//   bench_folder_deletion delete FOLDER       deletes FOLDER with platform::delete_folder
#include "platform/folder_deletion.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Each package: a folder with half its files at the top and half in lib/.
constexpr int FilesPerPackage = 50;

bool make_tree(fs::path const& root, int files)
{
    for (int package = 0; package * FilesPerPackage < files; ++package)
    {
        auto const folder = root / ("package-" + std::to_string(package));
        std::error_code ec;
        fs::create_directories(folder / "lib", ec);
        if (ec)
        {
            std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
            return false;
        }
        for (int i = 0; i < FilesPerPackage && package * FilesPerPackage + i < files; ++i)
        {
            auto const file = (i % 2 == 0 ? folder : folder / "lib") / ("file-" + std::to_string(i) + ".js");
            int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "module.exports=1\n", 17) != 17 || ::close(fd) != 0)
            {
                std::perror(file.c_str());
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view const what = argc > 2 ? argv[1] : "";
    if (what == "make" && argc == 4)
    {
        return make_tree(argv[2], std::atoi(argv[3])) ? 0 : 1;
    }
    if (what == "delete" && argc == 3)
    {
        auto const deleted = tillgrove::platform::delete_folder(fs::absolute(argv[2]));
        if (!deleted)
        {
            std::fprintf(stderr, "%s\n", deleted.error().message.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: bench_folder_deletion make FOLDER FILES | delete FOLDER\n");
    return 2;
}
