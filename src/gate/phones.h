#pragma once

// The paired phones (phones.json), their keys and how a request's key is recognised. The key itself
// is never stored: only its SHA-256.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gate/locked.h"

namespace tillgrove::gate
{

struct Phone
{
    std::string id; // 16 lower-case hexadecimal digits
    std::string name;
    std::string key_sha256; // 64 lower-case hexadecimal digits
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> last_seen;

    bool operator==(Phone const&) const = default;
};

// A phone without its key digest, as the control API lists it.
struct PhoneInfo
{
    std::string id;
    std::string name;
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> last_seen;

    bool operator==(PhoneInfo const&) const = default;
};

// The phone_store of GateState; every function below that takes it expects its lock held.
struct PhoneStore
{
    std::filesystem::path path;
    std::vector<Phone> phones;
    std::map<std::string, std::uint64_t, std::less<>> saved_seen; // last_seen last due for writing, per id
    // A last_seen is due for writing and no save has written it yet (see save_due_phones).
    bool seen_unsaved = false;
    // A phone was added or removed in memory and phones.json lacks it: its save failed.
    bool unsaved = false;
    // The ids whose removal failed to save: asked again, it saves and answers as the removal it is,
    // also once another save has written it.
    std::set<std::string, std::less<>> failed_removals{};
};

struct IssuedPhone
{
    Phone phone;
    std::string key;
};

inline constexpr std::string_view KeyPrefix = "tgk_";

// Reads phones.json. Never fails: a missing or invalid file gives an empty list and is left as it is
// until the first save moves it aside.
[[nodiscard]] PhoneStore load_phones(std::filesystem::path const& file);

// Parses phones.json strictly: one bad element refuses the whole file.
[[nodiscard]] base::Result<std::vector<Phone>, std::string> parse_phones(std::string_view text);

// The file's text: a pretty array, keys in field order, last_seen null when absent, "[]" when empty.
[[nodiscard]] base::Result<std::string> phones_to_json(std::vector<Phone> const& phones);

// Saves by the JSON save rule, creating the folder when missing; a file there that load_phones could
// not read is kept aside first (see save_text_keeping_unreadable). The error is the OS's own text.
[[nodiscard]] base::Result<void> save_phones(PhoneStore const& store);

// A new phone key: "tgk_" and 32 random bytes in base64url without padding (47 characters).
[[nodiscard]] std::string make_phone_key();

// Appends a new phone with a new key and saves. A failed save is the error, and the phone is taken out
// again: its key is handed to nobody, so the list is as it was before (unsaved only if it was).
[[nodiscard]] base::Result<IssuedPhone> issue_phone(PhoneStore& store, std::string name, std::uint64_t added_at);

// The id of the phone whose key digest matches the candidate, or none. A match sets last_seen in
// memory and, when this phone's last write is a minute old or more, marks the store seen_unsaved for
// the record saver's next pass (save_due_phones) without writing anything itself.
[[nodiscard]] std::optional<std::string> match_phone(PhoneStore& store, std::string_view candidate, std::uint64_t now);
// The same with the candidate's digest (sha256_hex) already taken, so that it is taken outside the
// phone lock.
[[nodiscard]] std::optional<std::string>
match_phone_digest(PhoneStore& store, std::string_view digest, std::uint64_t now);

// Writes phones.json when a last_seen is due or the store is unsaved: RecordSaver's job, on its thread,
// never under the phone lock, and the gate's last save when it is asked to stop. Every other save of phones.json
// (pairing, removal) takes the file lock before the phone lock, so a save of an older list can't land after a newer
// one. A failed write of a last_seen alone is dropped (the next due change writes it); an unsaved store stays so. An
// error when the store is still unsaved, with the failed save's error. A crash loses at most the last minute of
// last_seen, never a saved change.
[[nodiscard]] base::Result<void> save_due_phones(std::mutex& store_lock, PhoneStore& store, std::mutex& file_lock);

// Removes every phone with the id and saves: true when removed, false (nothing written) when no phone
// has it, or the save error. A failed save leaves the phone out of memory (its key refused at once)
// and the store unsaved; removing the id again saves again and answers as the first removal would.
[[nodiscard]] base::Result<bool> remove_phone(PhoneStore& store, std::string_view id);

// The phones in list order without their digests; takes the phone lock itself.
[[nodiscard]] std::vector<PhoneInfo> list_phones(Locked<PhoneStore>& phones);

// Where a request carries its phone key: the first place that yields a text starting with "tgk_"
// decides (the Authorization header's Bearer value, then the first "token" pair of the query, then
// x-tillgrove-key). `target` is the request target; the headers are their first occurrences.
[[nodiscard]] std::optional<std::string> key_candidate(std::string_view target,
                                                       std::optional<std::string_view> authorization,
                                                       std::optional<std::string_view> x_tillgrove_key);

// A query pair's name (as it stands in the target, still encoded) names the key: it decodes to "token".
// The key reader and the forwarder, which replaces such pairs with the engine's token, go by this one
// rule.
[[nodiscard]] bool is_key_name(std::string_view raw_name);

} // namespace tillgrove::gate
