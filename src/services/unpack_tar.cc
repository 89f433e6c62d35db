#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "services/unpack.h"
#include "services/unpack_archive.h"

namespace tillgrove::services
{

namespace fs = std::filesystem;

namespace
{

// A hard link to an earlier plain file of the archive.
UnpackResult place_hard_link(Placer& placer, char const* link_to, fs::path const& target, bool drop_first)
{
    auto const source = tar_safe_components(link_to, drop_first);
    if (!source || source->empty())
    {
        return unpack_failure(UnsafePathDetail);
    }
    auto const from = join_path(placer.folder(), *source);
    if (auto r = placer.prepare_parent(from); !r)
    {
        return r;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(from, ec)))
    {
        return unpack_failure(UnsafePathDetail);
    }
    if (auto r = placer.make_room(target); !r)
    {
        return r;
    }
    fs::create_hard_link(from, target, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    return {};
}

UnpackResult place_tar_folder(Placer& placer, archive_entry* header, fs::path const& target)
{
    if (auto r = placer.directory(target); !r)
    {
        return r;
    }
    std::error_code ec;
    // The owner keeps write access, or later entries could not be placed inside.
    fs::permissions(target, entry_perms(header) | fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    return {};
}

UnpackResult place_tar_file(archive* a, archive_entry* header, Placer& placer, fs::path const& target)
{
    if (auto r = place_file(a, header, placer, target); !r)
    {
        return r;
    }
    std::error_code ec;
    fs::permissions(target, entry_perms(header), fs::perm_options::replace, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    apply_mtime(target, entry_mtime(header));
    return {};
}

UnpackResult
place_symlink(Placer& placer, archive_entry* header, std::vector<std::string> const& components, fs::path const& target)
{
    char const* link_to = archive_entry_symlink(header);
    if (link_to == nullptr)
    {
        link_to = archive_entry_symlink_utf8(header);
    }
    if (link_to == nullptr || !link_target_inside(components, link_to))
    {
        return unpack_failure(UnsafePathDetail);
    }
    if (auto r = placer.make_room(target); !r)
    {
        return r;
    }
    return placer.link(components, link_to, target);
}

UnpackResult place_tar_entry(
    archive* a, archive_entry* header, Placer& placer, std::vector<std::string> const& components, bool drop_first)
{
    auto const target = join_path(placer.folder(), components);
    if (char const* hard_link = archive_entry_hardlink(header))
    {
        return place_hard_link(placer, hard_link, target, drop_first);
    }
    switch (archive_entry_filetype(header))
    {
    case AE_IFDIR:
        return place_tar_folder(placer, header, target);
    case AE_IFREG:
        return place_tar_file(a, header, placer, target);
    case AE_IFLNK:
        return place_symlink(placer, header, components, target);
    default:
        return unpack_failure(SpecialFileDetail);
    }
}

} // namespace

std::optional<std::vector<std::string>> tar_safe_components(std::string_view path, bool drop_first)
{
    std::vector<std::string> components;
    if (path.starts_with('/'))
    {
        components.emplace_back("/");
    }
    for (auto& piece : split_path(path, false))
    {
        if (!piece.empty())
        {
            components.push_back(std::move(piece));
        }
    }
    if (drop_first && !components.empty())
    {
        components.erase(components.begin());
    }
    for (auto const& c : components)
    {
        if (c == "/" || c == "..")
        {
            return std::nullopt;
        }
    }
    return components;
}

bool link_target_inside(std::vector<std::string> const& link, std::string_view target)
{
    if (target.empty() || target.starts_with('/'))
    {
        return false;
    }
    std::vector<std::string> at(link.begin(), link.end());
    if (at.empty())
    {
        return false;
    }
    at.pop_back();
    for (auto const& piece : split_path(target, false))
    {
        if (piece.empty() || piece == ".")
        {
            continue;
        }
        if (piece == "..")
        {
            if (at.empty())
            {
                return false;
            }
            at.pop_back();
            continue;
        }
        at.push_back(piece);
    }
    return true;
}

UnpackResult extract_tar_gz(fs::path const& archive_file, fs::path const& folder, bool drop_first, std::uint64_t limit)
{
    Placer placer(folder, limit);
    // Placing an entry changes its folder's time, so folders get theirs once everything is placed.
    std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>> folder_times;
    auto const support = [](archive* reader)
    {
        // Only gzip and tar: anything else fails with the decoder's own text.
        archive_read_support_filter_gzip(reader);
        archive_read_support_format_tar(reader);
    };
    auto unpacked = each_entry(archive_file,
                               support,
                               [&](archive* a, ArchiveEntry const& entry) -> UnpackResult
                               {
                                   auto const components = tar_safe_components(entry.path, drop_first);
                                   if (!components)
                                   {
                                       return unpack_failure(UnsafePathDetail);
                                   }
                                   if (components->empty())
                                   {
                                       return {};
                                   }
                                   auto placed = place_tar_entry(a, entry.header, placer, *components, drop_first);
                                   if (placed && archive_entry_hardlink(entry.header) == nullptr &&
                                       archive_entry_filetype(entry.header) == AE_IFDIR)
                                   {
                                       folder_times.emplace_back(join_path(placer.folder(), *components),
                                                                 entry_mtime(entry.header));
                                   }
                                   return placed;
                               });
    if (!unpacked)
    {
        return unpacked;
    }
    for (auto const& [placed_folder, when] : folder_times)
    {
        apply_mtime(placed_folder, when);
    }
    return {};
}

} // namespace tillgrove::services
