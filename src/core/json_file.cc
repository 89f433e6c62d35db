/*
 * Saves text and JSON files by writing a temporary file next to the target and then renaming it
 * over the target, with one writer at a time per target path in this process. Both save entry
 * points create missing parent folders first, then hold the mutex from writer_lock_for for the
 * rest of the save. save_text_keeping_unreadable also renames an unreadable target aside before
 * save_locked writes. save_locked chooses between flushing to disk followed by replace_file, and
 * flushing only to the system followed by swap_into. read_text reports a refused read on standard
 * error, and is_set_aside_name recognises the names that set_aside_unreadable makes.
 */
#include "core/json_file.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "platform/files.h"

namespace tillgrove::core
{

namespace
{

// One mutex per target path, kept for the life of the process: there are only a handful of files.
std::mutex& writer_lock_for(std::filesystem::path const& target)
{
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // The path is made absolute and normalised, so "./state.json" and "state.json" from the same
    // working folder share one mutex. If that fails, the raw spelling is the key.
    auto key = std::filesystem::absolute(target, ec).lexically_normal().string();
    if (ec)
    {
        key = target.string();
    }
    std::lock_guard guard(table_lock);
    // On first sight of a key, operator[] inserts an empty pointer. The mutex is created once and
    // never erased, so the reference returned after table_lock is released stays valid.
    auto& slot = locks[key];
    if (!slot)
    {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

constexpr std::string_view SetAsideMark = ".unreadable-";

// Moves aside a file that was read and refused; gives where it went, or none when nothing was moved. A
// read that fails for any other reason than a missing file or a refusal of what stands there (no
// descriptor free, an I/O error, no memory) fails the save with the system's text: the file may be a
// good record, and it stays.
base::Result<std::optional<std::filesystem::path>> set_aside_unreadable(std::filesystem::path const& target,
                                                                        TextCheck readable)
{
    auto text = platform::read_file(target);
    // There is nothing to keep when the text was read and passes the check, or when the read
    // failed only because the file is missing.
    if (text ? readable(*text) : text.error().code == base::ErrorCode::NotFound)
    {
        return std::nullopt;
    }
    // Only Invalid, a refusal of what stands at the path, goes on to the rename. Any other read
    // error ends the save and leaves the file in place.
    if (!text && text.error().code != base::ErrorCode::Invalid)
    {
        return tl::unexpected(text.error());
    }
    // If the clock can't be converted, the suffix becomes "0".
    auto const seconds = unix_seconds(std::chrono::system_clock::now()).value_or(0);
    auto const base = target.string() + std::string(SetAsideMark) + std::to_string(seconds);
    auto aside = std::filesystem::path(base);
    std::error_code ec;
    // symlink_status counts a dangling link as taken. For example, with
    // "<target>.unreadable-<seconds>" taken, the loop tries "-2", then "-3", and stops at the
    // first free name.
    for (int n = 2; std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found; ++n)
    {
        aside = base + "-" + std::to_string(n);
    }
    std::filesystem::rename(target, aside, ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    return aside;
}

base::Result<void>
save_locked(std::filesystem::path const& target, std::string_view text, Durability durability = Durability::Flushed)
{
    // Every save of a target writes the same temporary name, so callers must already hold that
    // target's mutex.
    auto const temp = temp_path_for(target);
    if (durability == Durability::Unflushed)
    {
        // Unflushed flushes only to the system and uses swap_into. The Flushed path below flushes
        // to disk and uses replace_file.
        if (auto r = platform::write_new_file(temp, text, platform::Flush::ToSystem); !r)
        {
            return r;
        }
        return platform::swap_into(temp, target);
    }
    if (auto r = platform::write_new_file(temp, text, platform::Flush::ToDisk); !r)
    {
        return r;
    }
    return platform::replace_file(temp, target);
}

base::Result<void> make_parents(std::filesystem::path const& target, Parents parents)
{
    // A bare name such as "state.json" has no parent path, so nothing is created for it.
    if (parents == Parents::Create && target.has_parent_path())
    {
        return platform::create_private_dirs(target.parent_path());
    }
    return {};
}

} // namespace

std::filesystem::path temp_path_for(std::filesystem::path const& target)
{
    auto temp = target;
    // A target "x.tmp" gives "x.json.tmp", so the temporary name never equals the target.
    temp.replace_extension("json.tmp");
    return temp;
}

base::Result<void>
save_text(std::filesystem::path const& target, std::string_view text, Parents parents, Durability durability)
{
    // Folders are created before the lock is taken, so folder creation is not serialised between
    // writers.
    if (auto r = make_parents(target, parents); !r)
    {
        return r;
    }
    std::lock_guard guard(writer_lock_for(target));
    return save_locked(target, text, durability);
}

base::Result<void> save_text_keeping_unreadable(std::filesystem::path const& target,
                                                std::string_view text,
                                                Parents parents,
                                                TextCheck readable)
{
    if (auto r = make_parents(target, parents); !r)
    {
        return r;
    }
    std::lock_guard guard(writer_lock_for(target));
    // The read, the check and the rename happen under the target's mutex, so no writer in this
    // process can replace the file between them.
    auto const aside = set_aside_unreadable(target, readable);
    if (!aside)
    {
        return tl::unexpected(aside.error());
    }
    // This save always uses the default Flushed durability.
    auto saved = save_locked(target, text);
    if (*aside)
    {
        // Said only once the save's outcome is known, so it never claims a file that wasn't saved.
        std::fprintf(stderr,
                     saved ? "%s could not be read; it was kept as %s before a new one was saved.\n"
                           : "%s could not be read; it was kept as %s, and no new one could be saved.\n",
                     target.string().c_str(),
                     (*aside)->string().c_str());
        std::fflush(stderr);
    }
    return saved;
}

// Only the first dash after the mark splits the suffix. "…-12-3" is accepted, while "…-12-" and
// "…-1-2-3" are refused because a part is empty or not all digits.
bool is_set_aside_name(std::string_view target_name, std::string_view name)
{
    // "<target>.unreadable-<seconds>", with "-<n>" when that was taken.
    if (!name.starts_with(target_name) || !name.substr(target_name.size()).starts_with(SetAsideMark))
    {
        return false;
    }
    auto const rest = name.substr(target_name.size() + SetAsideMark.size());
    auto const dash = rest.find('-');
    auto const digits = [](std::string_view text)
    {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash == std::string_view::npos ? digits(rest)
                                          : digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

base::Result<void> save_json(std::filesystem::path const& target,
                             nlohmann::ordered_json const& value,
                             Parents parents,
                             Durability durability)
{
    auto text = file_text(value);
    if (!text)
    {
        return tl::unexpected(text.error());
    }
    return save_text(target, *text, parents, durability);
}

base::Result<std::string> read_text(std::filesystem::path const& path)
{
    auto text = platform::read_file(path);
    // Only a refusal (Invalid) is echoed. NotFound and other errors return silently.
    if (!text && text.error().code == base::ErrorCode::Invalid)
    {
        std::fprintf(stderr, "%s\n", text.error().message.c_str());
        std::fflush(stderr);
    }
    return text;
}

} // namespace tillgrove::core
