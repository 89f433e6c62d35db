#include "services/unpack_archive.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "platform/files.h"

namespace tillgrove::services
{

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t ReadBlock = 1 << 20;

struct ArchiveFree
{
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct FileClose
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// The text of the last failed C library call.
std::string errno_text()
{
    return std::error_code(errno, std::generic_category()).message();
}

std::string reader_text(archive* a)
{
    char const* text = archive_error_string(a);
    if (text == nullptr)
    {
        return "the archive could not be read";
    }
    // Some of the reader's texts end in a line break.
    std::string out(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    {
        out.pop_back();
    }
    return out;
}

// Copies the current entry's data into a new file at the target. An entry that inflates past the
// size it declares is stopped there, and the reader's own checks of the size and checksum at its end
// (which it gives as warnings) fail it.
UnpackResult write_entry_data(archive* a, archive_entry* header, Placer& placer, fs::path const& target)
{
    auto const declared = archive_entry_size_is_set(header) ? std::optional(archive_entry_size(header)) : std::nullopt;
    auto created = platform::create_file_stream(target);
    if (!created)
    {
        return unpack_failure(created.error().message);
    }
    FilePtr out(*created);
    std::int64_t position = 0;
    for (;;)
    {
        void const* buffer = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int const rc = archive_read_data_block(a, &buffer, &size, &offset);
        if (rc == ARCHIVE_EOF)
        {
            break;
        }
        if (rc != ARCHIVE_OK)
        {
            return unpack_failure(reader_text(a));
        }
        if (declared && (offset > *declared || size > static_cast<std::uint64_t>(*declared - offset)))
        {
            return unpack_failure(LargerThanDeclaredDetail);
        }
        if (offset != position)
        {
            // A sparse entry skips a hole.
            if (std::fseek(out.get(), static_cast<long>(offset), SEEK_SET) != 0)
            {
                return unpack_failure(errno_text());
            }
            position = offset;
        }
        if (!placer.charge(size))
        {
            return unpack_failure(TooLargeDetail);
        }
        if (size > 0 && std::fwrite(buffer, 1, size, out.get()) != size)
        {
            return unpack_failure(errno_text());
        }
        position += static_cast<std::int64_t>(size);
    }
    // A sparse file may end in a hole.
    if (std::fseek(out.get(), 0, SEEK_END) == 0 && std::ftell(out.get()) < position)
    {
        std::error_code ec;
        out.reset();
        fs::resize_file(target, static_cast<std::uintmax_t>(position), ec);
        if (ec)
        {
            return unpack_failure(ec.message());
        }
        return {};
    }
    auto* raw = out.release();
    if (std::fclose(raw) != 0)
    {
        return unpack_failure(errno_text());
    }
    return {};
}

std::optional<std::string> entry_path(archive_entry* entry)
{
    if (char const* p = archive_entry_pathname(entry))
    {
        return std::string(p);
    }
    if (char const* p = archive_entry_pathname_utf8(entry))
    {
        return std::string(p);
    }
    return std::nullopt;
}

// The archive file opened with the readers `support` enables.
base::Result<ArchivePtr, std::string> open_archive(fs::path const& archive_file, ArchiveSupport support)
{
    ArchivePtr a(archive_read_new());
    if (!a)
    {
        return unpack_failure("out of memory");
    }
    support(a.get());
    if (archive_read_open_filename(a.get(), archive_file.c_str(), ReadBlock) != ARCHIVE_OK)
    {
        return unpack_failure(reader_text(a.get()));
    }
    return a;
}

// The next entry's header and path; none at the end of the archive.
base::Result<std::optional<ArchiveEntry>, std::string> next_entry(archive* a)
{
    archive_entry* header = nullptr;
    int const rc = archive_read_next_header(a, &header);
    if (rc == ARCHIVE_EOF)
    {
        return std::nullopt;
    }
    if (rc < ARCHIVE_WARN)
    {
        return unpack_failure(reader_text(a));
    }
    auto path = entry_path(header);
    if (!path)
    {
        return unpack_failure(reader_text(a));
    }
    return ArchiveEntry{header, std::move(*path)};
}

} // namespace

UnpackResult each_entry(fs::path const& archive_file, ArchiveSupport support, PlaceEntry const& place)
{
    auto a = open_archive(archive_file, support);
    if (!a)
    {
        return tl::unexpected(a.error());
    }
    for (;;)
    {
        auto entry = next_entry(a->get());
        if (!entry)
        {
            return tl::unexpected(entry.error());
        }
        if (!*entry)
        {
            return {};
        }
        if (auto r = place(a->get(), **entry); !r)
        {
            return r;
        }
    }
}

fs::perms entry_perms(archive_entry* entry)
{
    // Set-id and sticky bits are never applied, nor write access for the group and others: a part's
    // files need none of them, and nobody else may change a program the user runs.
    return static_cast<fs::perms>(archive_entry_perm(entry) & 0755);
}

std::optional<fs::file_time_type> entry_mtime(archive_entry* entry)
{
    if (!archive_entry_mtime_is_set(entry))
    {
        return std::nullopt;
    }
    auto const when = std::chrono::system_clock::time_point(std::chrono::seconds(archive_entry_mtime(entry))) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(archive_entry_mtime_nsec(entry)));
    return std::chrono::file_clock::from_sys(when);
}

void apply_mtime(fs::path const& target, std::optional<fs::file_time_type> when)
{
    if (!when)
    {
        return;
    }
    std::error_code ec;
    // A time that can't be set leaves the unpack time: the content is what matters.
    fs::last_write_time(target, *when, ec);
}

UnpackResult place_file(archive* a, archive_entry* header, Placer& placer, fs::path const& target)
{
    if (archive_entry_size_is_set(header) && !placer.fits(archive_entry_size(header)))
    {
        return unpack_failure(TooLargeDetail);
    }
    if (auto r = placer.make_room(target); !r)
    {
        return r;
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec)))
    {
        return unpack_failure(UnsafePathDetail);
    }
    return write_entry_data(a, header, placer, target);
}

} // namespace tillgrove::services
