#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace tillgrove::test
{

// What tells one save of a file from another: every save renames a new file over the old one, so a
// save changes the inode even when the text stays the same.
struct FileStamp
{
    bool exists = false;
    ino_t inode = 0;
    std::string text;
    bool operator==(FileStamp const&) const = default;
};

inline FileStamp stamp(std::filesystem::path const& file)
{
    struct stat st
    {
    };
    if (::stat(file.c_str(), &st) != 0)
    {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    return {true, st.st_ino, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

} // namespace tillgrove::test
