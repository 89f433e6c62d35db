#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/text.h"
#include "services/unpack.h"
#include "services/unpack_archive.h"

namespace tillgrove::services
{

namespace fs = std::filesystem;

namespace
{

bool reserved_device_name(std::string_view name)
{
    // Windows reserves these names with any extension, and ignores trailing spaces before it.
    auto stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
    {
        stem.remove_suffix(1);
    }
    for (char const* reserved : {"CON", "PRN", "AUX", "NUL"})
    {
        if (base::ascii_iequal(stem, reserved))
        {
            return true;
        }
    }
    if (stem.size() == 4 &&
        (base::ascii_iequal(stem.substr(0, 3), "COM") || base::ascii_iequal(stem.substr(0, 3), "LPT")))
    {
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

bool valid_windows_name(std::string_view name)
{
    if (name.empty() || name.size() >= 256 || name.back() == ' ' || name.back() == '.')
    {
        return false;
    }
    for (char c : name)
    {
        auto const u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
        {
            return false;
        }
    }
    return !reserved_device_name(name);
}

// True for a zip that is only its end record, which the reader does not take for a zip.
bool empty_zip(fs::path const& archive_file)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(archive_file.c_str(), "rbe"), &std::fclose);
    std::array<char, 4> head{};
    return in && std::fread(head.data(), 1, head.size(), in.get()) == head.size() &&
           std::string_view(head.data(), head.size()) == std::string_view("PK\x05\x06", 4);
}

} // namespace

std::optional<std::vector<std::string>> zip_safe_components(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
    {
        return std::nullopt;
    }
    auto pieces = split_path(name, true);
    std::size_t start = 0;
    // A drive ("C:") and the root after it are dropped.
    if (pieces.size() > 1 && pieces[0].size() == 2 && pieces[0][1] == ':' &&
        ((pieces[0][0] >= 'A' && pieces[0][0] <= 'Z') || (pieces[0][0] >= 'a' && pieces[0][0] <= 'z')))
    {
        start = 1;
    }
    std::vector<std::string> out;
    for (std::size_t i = start; i < pieces.size(); ++i)
    {
        auto const& piece = pieces[i];
        if (piece.empty() || piece == ".")
        {
            continue;
        }
        if (piece == "..")
        {
            if (out.empty())
            {
                return std::nullopt;
            }
            out.pop_back();
            continue;
        }
        if (!valid_windows_name(piece))
        {
            return std::nullopt;
        }
        out.push_back(piece);
    }
    return out;
}

UnpackResult extract_zip(fs::path const& archive_file, fs::path const& folder, bool drop_first, std::uint64_t limit)
{
    if (empty_zip(archive_file))
    {
        return {};
    }
    Placer placer(folder, limit);
    // The seekable reader goes by the central directory, as the archive's own index lists it.
    auto const support = [](archive* reader)
    {
        archive_read_support_format_zip_seekable(reader);
    };
    return each_entry(archive_file,
                      support,
                      [&](archive* a, ArchiveEntry const& entry) -> UnpackResult
                      {
                          auto components = zip_safe_components(entry.path);
                          if (!components)
                          {
                              return unpack_failure(UnsafePathDetail);
                          }
                          if (drop_first && !components->empty())
                          {
                              components->erase(components->begin());
                          }
                          if (components->empty())
                          {
                              return {};
                          }
                          auto const target = join_path(folder, *components);
                          if (entry.path.ends_with('/') || entry.path.ends_with('\\') ||
                              archive_entry_filetype(entry.header) == AE_IFDIR)
                          {
                              return placer.directory(target);
                          }
                          // A zip's links and modes are not applied: every other entry is written as a plain file.
                          return place_file(a, entry.header, placer, target);
                      });
}

} // namespace tillgrove::services
