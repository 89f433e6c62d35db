#pragma once

// Reading an archive's entries with libarchive and writing one entry's data. Used only by the unpack
// sources; every call blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "services/unpack.h"
#include "services/unpack_placer.h"

struct archive;
struct archive_entry;

namespace tillgrove::services
{

struct ArchiveEntry
{
    archive_entry* header;
    std::string path;
};

// Enables the formats and filters one kind of archive is read with.
using ArchiveSupport = void (*)(archive*);

using PlaceEntry = std::function<UnpackResult(archive*, ArchiveEntry const&)>;

// Opens the archive file with the readers `support` enables and hands each entry to `place`, in
// the archive's order, until the end or the first failure.
[[nodiscard]] UnpackResult
each_entry(std::filesystem::path const& archive_file, ArchiveSupport support, PlaceEntry const& place);

// Writes the current entry's data as a new plain file at the target, its claimed size charged first.
// The file is created anew, never written through a link.
[[nodiscard]] UnpackResult
place_file(archive* a, archive_entry* header, Placer& placer, std::filesystem::path const& target);

// The entry's permission bits as they are applied.
[[nodiscard]] std::filesystem::perms entry_perms(archive_entry* entry);

[[nodiscard]] std::optional<std::filesystem::file_time_type> entry_mtime(archive_entry* entry);

// Sets the modification time when there is one; one that can't be set is passed over.
void apply_mtime(std::filesystem::path const& target, std::optional<std::filesystem::file_time_type> when);

} // namespace tillgrove::services
