#include "services/unpack.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <archive.h>
#include <archive_entry.h>

#include "base/text.h"
#include "platform/process.h"
#include "platform/system.h"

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

tl::unexpected<std::string> failed(std::string detail)
{
    return tl::unexpected(std::move(detail));
}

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

std::vector<std::string> split(std::string_view text, bool backslash_too)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : text)
    {
        if (c == '/' || (backslash_too && c == '\\'))
        {
            parts.push_back(std::move(current));
            current.clear();
        }
        else
        {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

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

fs::path join(fs::path const& folder, std::vector<std::string> const& components)
{
    fs::path out = folder;
    for (auto const& c : components)
    {
        out /= c;
    }
    return out;
}

bool is_within(fs::path const& inner, fs::path const& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    {
        if (o->empty())
        {
            continue;
        }
        if (i == inner.end() || *i != *o)
        {
            return false;
        }
    }
    return true;
}

// Writes entries under one folder, making sure that whatever links earlier entries made, no write
// lands outside it.
class Placer
{
  public:
    Placer(fs::path folder, std::uint64_t limit)
        : folder_(std::move(folder))
        , limit_(limit)
    {
    }

    // Creates the entry's parent folders and checks where they really are.
    UnpackResult prepare_parent(fs::path const& target)
    {
        std::error_code ec;
        auto const parent = target.parent_path();
        if (checked_.contains(parent.native()))
        {
            return {};
        }
        if (real_folder_.empty())
        {
            fs::create_directories(folder_, ec);
            if (!ec)
            {
                real_folder_ = fs::canonical(folder_, ec);
            }
            if (ec)
            {
                return failed(ec.message());
            }
        }
        // The deepest folder that exists is checked before anything is created under it: a link
        // made by an earlier entry must not lead the creation outside.
        auto existing = parent;
        while (existing != folder_ && existing.has_relative_path() && !fs::exists(existing, ec))
        {
            existing = existing.parent_path();
        }
        if (auto r = check_inside(existing); !r)
        {
            return r;
        }
        fs::create_directories(parent, ec);
        if (ec)
        {
            return failed(ec.message());
        }
        if (auto r = check_inside(parent); !r)
        {
            return r;
        }
        checked_.insert(parent.native());
        return {};
    }

    UnpackResult check_inside(fs::path const& path) const
    {
        std::error_code ec;
        auto const real = fs::canonical(path, ec);
        if (ec)
        {
            return failed(ec.message());
        }
        if (!is_within(real, real_folder_))
        {
            return failed(UnsafePathDetail);
        }
        return {};
    }

    // Removes what an earlier entry left at the target, unless it is a folder: writing through an
    // old link or into a hard-linked file would change something else.
    UnpackResult clear(fs::path const& target)
    {
        std::error_code ec;
        auto const status = fs::symlink_status(target, ec);
        if (!ec && fs::exists(status) && !fs::is_directory(status))
        {
            fs::remove(target, ec);
            if (ec)
            {
                return failed(ec.message());
            }
        }
        return {};
    }

    // A place for a new entry at the target: its parents made and checked, whatever an earlier entry
    // left there removed.
    UnpackResult make_room(fs::path const& target)
    {
        if (auto r = prepare_parent(target); !r)
        {
            return r;
        }
        return clear(target);
    }

    UnpackResult directory(fs::path const& target)
    {
        if (auto r = prepare_parent(target); !r)
        {
            return r;
        }
        std::error_code ec;
        if (fs::is_symlink(target, ec))
        {
            return failed(UnsafePathDetail);
        }
        fs::create_directories(target, ec);
        if (ec)
        {
            return failed(ec.message());
        }
        return {};
    }

    // Counts bytes against the limit; the claimed size of an entry counts before any is written.
    bool charge(std::uint64_t bytes)
    {
        if (bytes > limit_ - used_)
        {
            return false;
        }
        used_ += bytes;
        return true;
    }

    // True when an entry claiming this size could still be written.
    bool fits(std::int64_t claimed) const
    {
        return claimed >= 0 && static_cast<std::uint64_t>(claimed) <= limit_ - used_;
    }

    // Makes a symbolic link at `components` (its place already made with make_room) to the relative
    // `target`, when the target leads inside the folder followed through the links already placed,
    // and no earlier link leads outside once this one is there. Links change where later paths lead,
    // so every parent is checked again afterwards.
    UnpackResult link(std::vector<std::string> const& components, std::string const& target, fs::path const& path)
    {
        std::unordered_set<std::string> passed;
        auto parent = follow({}, std::vector<std::string>(components.begin(), components.end() - 1), nullptr, passed);
        if (!parent)
        {
            return failed(UnsafePathDetail);
        }
        auto at = *parent;
        at.push_back(components.back());
        PlacedLink added{relative_text(at), std::move(*parent), target, {}};
        if (!follow(added.parent, split(target, false), &added, added.passed))
        {
            return failed(UnsafePathDetail);
        }
        // Earlier links that looked at this place lead somewhere else now.
        std::vector<std::pair<std::size_t, std::unordered_set<std::string>>> changed;
        for (std::size_t i = 0; i < links_.size(); ++i)
        {
            auto const& earlier = links_[i];
            if (earlier.at == added.at || !earlier.passed.contains(added.at))
            {
                continue;
            }
            std::unordered_set<std::string> now;
            if (!follow(earlier.parent, split(earlier.target, false), &added, now))
            {
                return failed(UnsafePathDetail);
            }
            changed.emplace_back(i, std::move(now));
        }
        std::error_code ec;
        fs::create_symlink(target, path, ec);
        if (ec)
        {
            return failed(ec.message());
        }
        for (auto& [i, now] : changed)
        {
            links_[i].passed = std::move(now);
        }
        std::erase_if(links_, [&](PlacedLink const& earlier) { return earlier.at == added.at; });
        links_.push_back(std::move(added));
        checked_.clear();
        return {};
    }

    fs::path const& folder() const { return folder_; }

  private:
    // A link this unpack made: where it really is and what it holds (paths below the folder), and
    // every place that following it looked at.
    struct PlacedLink
    {
        std::string at;
        std::vector<std::string> parent;
        std::string target;
        std::unordered_set<std::string> passed;
    };

    static std::string relative_text(std::vector<std::string> const& components)
    {
        std::string out;
        for (auto const& c : components)
        {
            out += out.empty() ? c : "/" + c;
        }
        return out;
    }

    // The target of the link at `here` (below the folder): `added` when it is that link's place, else
    // what is there now; none for anything but a link, empty when the link can't be read.
    std::optional<std::string> link_at(std::string const& here, PlacedLink const* added) const
    {
        if (added != nullptr && added->at == here)
        {
            return added->target;
        }
        std::error_code ec;
        auto const where = real_folder_ / here;
        if (!fs::is_symlink(fs::symlink_status(where, ec)))
        {
            return std::nullopt;
        }
        auto target = fs::read_symlink(where, ec);
        return ec ? std::string() : target.native();
    }

    // Follows `pieces` from the real folder `start` (components below the top) the way the system
    // resolves a path, through the links there and `added`, noting every place it looks at in
    // `passed`. Gives where it ends, or none when the way climbs above the top, meets a link with an
    // absolute target, or passes more links than the system follows in one lookup.
    std::optional<std::vector<std::string>> follow(std::vector<std::string> start,
                                                   std::vector<std::string> const& pieces,
                                                   PlacedLink const* added,
                                                   std::unordered_set<std::string>& passed) const
    {
        constexpr int MostLinks = 40;
        auto at = std::move(start);
        std::deque<std::string> ahead(pieces.begin(), pieces.end());
        int links = 0;
        while (!ahead.empty())
        {
            auto piece = std::move(ahead.front());
            ahead.pop_front();
            if (piece.empty() || piece == ".")
            {
                continue;
            }
            if (piece == "..")
            {
                if (at.empty())
                {
                    return std::nullopt;
                }
                at.pop_back();
                continue;
            }
            at.push_back(std::move(piece));
            auto const here = relative_text(at);
            passed.insert(here);
            auto const target = link_at(here, added);
            if (!target)
            {
                continue;
            }
            if (target->empty() || target->front() == '/' || ++links > MostLinks)
            {
                return std::nullopt;
            }
            at.pop_back();
            auto const more = split(*target, false);
            ahead.insert(ahead.begin(), more.begin(), more.end());
        }
        return at;
    }

    fs::path folder_;
    fs::path real_folder_;
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::unordered_set<std::string> checked_;
    std::vector<PlacedLink> links_;
};

// Copies the current entry's data into a new file at the target. An entry that inflates past the
// size it declares is stopped there, and the reader's own checks of the size and checksum at its end
// (which it gives as warnings) fail it.
UnpackResult write_entry_data(archive* a, archive_entry* header, Placer& placer, fs::path const& target)
{
    auto const declared = archive_entry_size_is_set(header) ? std::optional(archive_entry_size(header)) : std::nullopt;
    FilePtr out(std::fopen(target.c_str(), "wbe"));
    if (!out)
    {
        return failed(errno_text());
    }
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
            return failed(reader_text(a));
        }
        if (declared && (offset > *declared || size > static_cast<std::uint64_t>(*declared - offset)))
        {
            return failed(LargerThanDeclaredDetail);
        }
        if (offset != position)
        {
            // A sparse entry skips a hole.
            if (std::fseek(out.get(), static_cast<long>(offset), SEEK_SET) != 0)
            {
                return failed(errno_text());
            }
            position = offset;
        }
        if (!placer.charge(size))
        {
            return failed(TooLargeDetail);
        }
        if (size > 0 && std::fwrite(buffer, 1, size, out.get()) != size)
        {
            return failed(errno_text());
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
            return failed(ec.message());
        }
        return {};
    }
    auto* raw = out.release();
    if (std::fclose(raw) != 0)
    {
        return failed(errno_text());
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

// The archive file opened with the readers `support` enables.
base::Result<ArchivePtr, std::string> open_archive(fs::path const& archive_file, void (*support)(archive*))
{
    ArchivePtr a(archive_read_new());
    if (!a)
    {
        return failed("out of memory");
    }
    support(a.get());
    if (archive_read_open_filename(a.get(), archive_file.c_str(), ReadBlock) != ARCHIVE_OK)
    {
        return failed(reader_text(a.get()));
    }
    return a;
}

struct Entry
{
    archive_entry* header;
    std::string path;
};

// The next entry's header and path; none at the end of the archive.
base::Result<std::optional<Entry>, std::string> next_entry(archive* a)
{
    archive_entry* header = nullptr;
    int const rc = archive_read_next_header(a, &header);
    if (rc == ARCHIVE_EOF)
    {
        return std::nullopt;
    }
    if (rc < ARCHIVE_WARN)
    {
        return failed(reader_text(a));
    }
    auto path = entry_path(header);
    if (!path)
    {
        return failed(reader_text(a));
    }
    return Entry{header, std::move(*path)};
}

// Opens the archive file with the readers `support` enables and hands each entry to `place`, in
// the archive's order, until the end or the first failure.
template <class Place> UnpackResult each_entry(fs::path const& archive_file, void (*support)(archive*), Place place)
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

// Writes the current entry's data as a new plain file at the target, its claimed size charged first.
UnpackResult place_file(archive* a, archive_entry* header, Placer& placer, fs::path const& target)
{
    if (archive_entry_size_is_set(header) && !placer.fits(archive_entry_size(header)))
    {
        return failed(TooLargeDetail);
    }
    if (auto r = placer.make_room(target); !r)
    {
        return r;
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec)))
    {
        return failed(UnsafePathDetail);
    }
    return write_entry_data(a, header, placer, target);
}

UnpackResult make_folder(fs::path const& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
    {
        return failed(ec.message());
    }
    return {};
}

UnpackResult copy_file_atomically(fs::path const& from, fs::path const& to, fs::perms perms)
{
    std::error_code ec;
    auto const temporary = fs::path(to).concat(".partial");
    fs::remove(temporary, ec);
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec)
    {
        return failed(ec.message());
    }
    fs::permissions(temporary, perms, fs::perm_options::replace, ec);
    if (!ec)
    {
        fs::rename(temporary, to, ec);
    }
    if (ec)
    {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return failed(ec.message());
    }
    return {};
}

UnpackResult unpack_exe(fs::path const& archive_file, fs::path const& folder, fs::path const& file)
{
    if (auto r = make_folder(folder); !r)
    {
        return r;
    }
    return copy_file_atomically(archive_file, file, static_cast<fs::perms>(0755));
}

UnpackResult unpack_sfx(fs::path const& archive_file, fs::path const& folder)
{
    if (auto r = make_folder(folder); !r)
    {
        return r;
    }
    auto const installer = folder / platform::system_forms().program_file("download");
    if (auto r = copy_file_atomically(archive_file, installer, static_cast<fs::perms>(0755)); !r)
    {
        return r;
    }
    platform::ProcessSpec spec;
    spec.program = installer;
    spec.args = {"-o" + folder.string(), "-y"};
    auto started = platform::make_process_api()->start(spec);
    base::Result<platform::ExitStatus> status = started ? (*started)->wait() : tl::unexpected(started.error());
    // The installer is deleted whatever happened; one left behind only costs space.
    std::error_code ec;
    fs::remove(installer, ec);
    if (!status)
    {
        return failed(status.error().message);
    }
    if (status->exit_code() != 0)
    {
        return failed("the installer stopped (" + installer_status(static_cast<std::uint32_t>(status->exit_code())) +
                      ")");
    }
    return {};
}

} // namespace

std::optional<std::vector<std::string>> zip_safe_components(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
    {
        return std::nullopt;
    }
    auto pieces = split(name, true);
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

std::optional<std::vector<std::string>> tar_safe_components(std::string_view path, bool drop_first)
{
    std::vector<std::string> components;
    if (path.starts_with('/'))
    {
        components.emplace_back("/");
    }
    for (auto& piece : split(path, false))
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
    for (auto const& piece : split(target, false))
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

std::string installer_status(std::uint32_t code)
{
    if ((code & 0x80000000u) != 0)
    {
        std::array<char, 16> text{};
        std::snprintf(text.data(), text.size(), "%x", code);
        return "exit code: 0x" + std::string(text.data());
    }
    return "exit code: " + std::to_string(code);
}

namespace
{

// A hard link to an earlier plain file of the archive.
UnpackResult place_hard_link(Placer& placer, char const* link_to, fs::path const& target, bool drop_first)
{
    auto const source = tar_safe_components(link_to, drop_first);
    if (!source || source->empty())
    {
        return failed(UnsafePathDetail);
    }
    auto const from = join(placer.folder(), *source);
    if (auto r = placer.prepare_parent(from); !r)
    {
        return r;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(from, ec)))
    {
        return failed(UnsafePathDetail);
    }
    if (auto r = placer.make_room(target); !r)
    {
        return r;
    }
    fs::create_hard_link(from, target, ec);
    if (ec)
    {
        return failed(ec.message());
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
        return failed(ec.message());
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
        return failed(ec.message());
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
        return failed(UnsafePathDetail);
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
    auto const target = join(placer.folder(), components);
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
        return failed(SpecialFileDetail);
    }
}

// True for a zip that is only its end record, which the reader does not take for a zip.
bool empty_zip(fs::path const& archive_file)
{
    FilePtr in(std::fopen(archive_file.c_str(), "rbe"));
    std::array<char, 4> head{};
    return in && std::fread(head.data(), 1, head.size(), in.get()) == head.size() &&
           std::string_view(head.data(), head.size()) == std::string_view("PK\x05\x06", 4);
}

} // namespace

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
    auto unpacked =
        each_entry(archive_file,
                   support,
                   [&](archive* a, Entry const& entry) -> UnpackResult
                   {
                       auto const components = tar_safe_components(entry.path, drop_first);
                       if (!components)
                       {
                           return failed(UnsafePathDetail);
                       }
                       if (components->empty())
                       {
                           return {};
                       }
                       auto placed = place_tar_entry(a, entry.header, placer, *components, drop_first);
                       if (placed && archive_entry_hardlink(entry.header) == nullptr &&
                           archive_entry_filetype(entry.header) == AE_IFDIR)
                       {
                           folder_times.emplace_back(join(placer.folder(), *components), entry_mtime(entry.header));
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
                      [&](archive* a, Entry const& entry) -> UnpackResult
                      {
                          auto components = zip_safe_components(entry.path);
                          if (!components)
                          {
                              return failed(UnsafePathDetail);
                          }
                          if (drop_first && !components->empty())
                          {
                              components->erase(components->begin());
                          }
                          if (components->empty())
                          {
                              return {};
                          }
                          auto const target = join(folder, *components);
                          if (entry.path.ends_with('/') || entry.path.ends_with('\\') ||
                              archive_entry_filetype(entry.header) == AE_IFDIR)
                          {
                              return placer.directory(target);
                          }
                          // A zip's links and modes are not applied: every other entry is written as a plain file.
                          return place_file(a, entry.header, placer, target);
                      });
}

UnpackResult unpack_part(ArchiveKind kind,
                         fs::path const& archive_file,
                         fs::path const& folder,
                         fs::path const& file,
                         bool drop_first,
                         std::uint64_t limit)
{
    switch (kind)
    {
    case ArchiveKind::Zip:
        return extract_zip(archive_file, folder, drop_first, limit);
    case ArchiveKind::Exe:
        return unpack_exe(archive_file, folder, file);
    case ArchiveKind::Sfx:
        return unpack_sfx(archive_file, folder);
    case ArchiveKind::TarGz:
        break;
    }
    return extract_tar_gz(archive_file, folder, drop_first, limit);
}

} // namespace tillgrove::services
