/*
 * Keeps the list of paired phones and its JSON file, and finds the key a request presents. Each
 * phone stores only a SHA-256 hex digest of its key: issue_phone makes the key and id, saves the
 * list and hands the key out once, and match_phone hashes a candidate and finds the phone by
 * digest. A change of the list is saved at once through save_changed, which leaves store.unsaved
 * set on failure; last_seen changes only in memory and sets seen_unsaved at most once per
 * SeenWriteInterval per phone. save_due_phones writes either kind from a copy, under a separate
 * file lock.
 */
#include "gate/phones.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/crypto.h"
#include "core/header_text.h"
#include "core/json.h"
#include "core/json_file.h"
#include "gate/http/target.h"
#include "platform/random.h"

namespace tillgrove::gate
{

namespace
{

// In seconds: a phone's last_seen is marked for writing only once 60 s have passed since the value
// last marked or loaded for it.
constexpr std::uint64_t SeenWriteInterval = 60;

// The field order also fixes the array form; last_seen is optional so entries without it still
// load.
std::array<core::Field<Phone>, 5> const PhoneFields{
    core::field("id", &Phone::id),
    core::field("name", &Phone::name),
    core::field("key_sha256", &Phone::key_sha256),
    core::field("added_at", &Phone::added_at),
    core::field("last_seen", &Phone::last_seen, core::Need::Optional),
};

template <std::size_t N> std::array<std::byte, N> random_array()
{
    std::array<std::byte, N> bytes{};
    platform::random_bytes(bytes);
    return bytes;
}

std::optional<std::string> from_authorization(std::string_view value)
{
    constexpr std::string_view Bearer = "Bearer ";
    // The scheme must be exactly "Bearer" with one space, case-sensitive; blanks after it are
    // trimmed before the prefix check.
    if (!core::is_plain_header_value(value) || value.size() < 7 || !value.starts_with(Bearer))
    {
        return std::nullopt;
    }
    auto const rest = core::trim_blanks(value.substr(Bearer.size()));
    if (rest.size() < 4 || !rest.starts_with(KeyPrefix))
    {
        return std::nullopt;
    }
    return std::string(rest);
}

// The value of the query's first pair named "token", when it is a key candidate.
std::optional<std::string> from_query(std::string_view query)
{
    // Pairs are split on '&'; empty pieces, as in "a&&token=x", are skipped.
    while (!query.empty())
    {
        auto const amp = query.find('&');
        auto const piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty())
        {
            continue;
        }
        auto const eq = piece.find('=');
        // Pairs with other names are skipped, but the first pair named token decides: if its value
        // lacks KeyPrefix the search ends with none, even when a later token pair would qualify.
        if (!is_key_name(piece.substr(0, eq)))
        {
            continue;
        }
        // A value with bytes that are not UTF-8 would have them replaced by U+FFFD; either way such a
        // value can't match a key (keys are ASCII), so the raw decoded bytes serve as well.
        auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        if (value.starts_with(KeyPrefix))
        {
            return value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Saves a change of the list. The change stays in memory either way; the store is unsaved until a save
// succeeds.
base::Result<void> save_changed(PhoneStore& store)
{
    auto saved = save_phones(store);
    store.unsaved = !saved;
    return saved;
}

} // namespace

bool is_key_name(std::string_view raw_name)
{
    // Names without '%' or '+' are compared as they stand; others are form-decoded first, so an
    // encoded spelling of "token" also counts.
    if (raw_name.find_first_of("%+") == std::string_view::npos)
    {
        return raw_name == "token";
    }
    return form_decode(raw_name) == "token";
}

base::Result<std::vector<Phone>, std::string> parse_phones(std::string_view text)
{
    auto value = core::parse_json(text);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    // The top level must be an array, and a single bad element makes the whole text fail.
    if (!value->is_array())
    {
        return tl::unexpected("invalid type: " + core::describe_value(*value) + ", expected a sequence");
    }
    std::vector<Phone> phones;
    phones.reserve(value->size());
    for (auto const& element : *value)
    {
        auto phone = core::read_record<Phone>(element, {"struct Phone", core::ArrayForm::Exact}, PhoneFields);
        if (!phone)
        {
            return tl::unexpected(phone.error());
        }
        phones.push_back(std::move(*phone));
    }
    return phones;
}

PhoneStore load_phones(std::filesystem::path const& file)
{
    PhoneStore store;
    store.path = file;
    // A missing, unreadable or unparsable file yields an empty list, not an error.
    if (auto text = core::read_text(file))
    {
        if (auto phones = parse_phones(*text))
        {
            store.phones = std::move(*phones);
        }
    }
    // saved_seen starts from the file's values, so a match within 60 s of a loaded last_seen isn't
    // marked for writing.
    for (auto const& phone : store.phones)
    {
        if (phone.last_seen)
        {
            store.saved_seen.insert_or_assign(phone.id, *phone.last_seen);
        }
    }
    return store;
}

base::Result<std::string> phones_to_json(std::vector<Phone> const& phones)
{
    auto list = nlohmann::ordered_json::array();
    for (auto const& phone : phones)
    {
        nlohmann::ordered_json item;
        item["id"] = phone.id;
        item["name"] = phone.name;
        item["key_sha256"] = phone.key_sha256;
        item["added_at"] = phone.added_at;
        // An absent last_seen is written as null.
        item["last_seen"] = phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nlohmann::ordered_json();
        list.push_back(std::move(item));
    }
    return core::file_text(list);
}

base::Result<void> save_phones(PhoneStore const& store)
{
    auto text = phones_to_json(store.phones);
    if (!text)
    {
        return tl::unexpected(text.error());
    }
    // A list that read as empty is kept aside, not saved over: it may hold every phone the user paired.
    return core::save_text_keeping_unreadable(
        store.path, *text, core::Parents::Create, [](std::string_view old) { return parse_phones(old).has_value(); });
}

std::string make_phone_key()
{
    return std::string(KeyPrefix) + core::base64url(random_array<32>());
}

base::Result<IssuedPhone> issue_phone(PhoneStore& store, std::string name, std::uint64_t added_at)
{
    IssuedPhone issued;
    issued.key = make_phone_key();
    issued.phone.id = core::hex(random_array<8>());
    issued.phone.name = std::move(name);
    // Only the digest is kept; issued.key is the one place the key itself exists.
    issued.phone.key_sha256 = core::sha256_hex(issued.key);
    issued.phone.added_at = added_at;
    // Remembered so that taking the phone back out after a failed save also restores the flag, not
    // leaving the store marked unsaved for a change that was undone.
    bool const unsaved_before = store.unsaved;
    store.phones.push_back(issued.phone);
    if (auto saved = save_changed(store); !saved)
    {
        // The key goes to nobody, so the phone is taken back out: listed, it would be a phone no one
        // can use, and each new try of the phone would add another.
        store.phones.pop_back();
        store.unsaved = unsaved_before;
        return tl::unexpected(saved.error());
    }
    return issued;
}

std::optional<std::string> match_phone(PhoneStore& store, std::string_view candidate, std::uint64_t now)
{
    return match_phone_digest(store, core::sha256_hex(candidate), now);
}

std::optional<std::string> match_phone_digest(PhoneStore& store, std::string_view digest, std::uint64_t now)
{
    auto it =
        std::find_if(store.phones.begin(), store.phones.end(), [&](Phone const& p) { return p.key_sha256 == digest; });
    if (it == store.phones.end())
    {
        return std::nullopt;
    }
    // last_seen moves in memory on every match, whether or not it is marked for writing.
    it->last_seen = now;
    std::string id = it->id;
    auto seen = store.saved_seen.find(id);
    // A clock that went back counts as 0 s elapsed. Example: marked at 1000, a match at 1059 gives
    // 59 < 60 and is not marked; at 1060 it is, and saved_seen becomes 1060.
    if (seen != store.saved_seen.end() && (now > seen->second ? now - seen->second : 0) < SeenWriteInterval)
    {
        return id;
    }
    store.saved_seen.insert_or_assign(id, now);
    store.seen_unsaved = true;
    return id;
}

base::Result<void> save_due_phones(std::mutex& store_lock, PhoneStore& store, std::mutex& file_lock)
{
    // The file lock is held for the whole round, so rounds never interleave; the store lock is
    // held only to copy and then to settle the flags.
    std::lock_guard file(file_lock);
    PhoneStore copy;
    {
        std::lock_guard lock(store_lock);
        if (!store.seen_unsaved && !store.unsaved)
        {
            return {};
        }
        // Cleared before the write; a failure doesn't set it again.
        store.seen_unsaved = false;
        copy.path = store.path;
        copy.phones = store.phones;
    }
    // A failed write of last_seen alone only delays it on disk: the next due change writes it again.
    auto const saved = save_phones(copy);
    // The file lock keeps the list as it was copied: only last_seen values may have moved since.
    std::lock_guard lock(store_lock);
    if (saved)
    {
        store.unsaved = false;
    }
    // An error is returned only while a list change stays unsaved; a failed write of last_seen
    // alone reports success.
    if (store.unsaved)
    {
        return saved;
    }
    return {};
}

base::Result<bool> remove_phone(PhoneStore& store, std::string_view id)
{
    // Every phone with this id goes.
    auto const removed = std::erase_if(store.phones, [&](Phone const& p) { return p.id == id; });
    auto const failed_before = store.failed_removals.find(id);
    // An id already gone from the list still leads to a save when an earlier removal of it failed
    // to save, so a retry writes it and answers true.
    if (removed == 0 && failed_before == store.failed_removals.end())
    {
        return false;
    }
    if (auto seen = store.saved_seen.find(id); seen != store.saved_seen.end())
    {
        store.saved_seen.erase(seen);
    }
    if (auto saved = save_changed(store); !saved)
    {
        // The id is remembered so a later call for it saves again, even though the list no longer
        // holds it.
        store.failed_removals.emplace(id);
        return tl::unexpected(saved.error());
    }
    if (failed_before != store.failed_removals.end())
    {
        store.failed_removals.erase(failed_before);
    }
    return true;
}

std::vector<PhoneInfo> list_phones(Locked<PhoneStore>& phones)
{
    // Copies under the phone lock, leaving out each key digest.
    std::lock_guard lock(phones.mutex);
    std::vector<PhoneInfo> out;
    out.reserve(phones.value.phones.size());
    for (auto const& p : phones.value.phones)
    {
        out.push_back(PhoneInfo{p.id, p.name, p.added_at, p.last_seen});
    }
    return out;
}

std::optional<std::string> key_candidate(std::string_view target,
                                         std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_tillgrove_key)
{
    // The Authorization header is tried first, then the query's token, then x_tillgrove_key; a
    // malformed earlier source doesn't stop the later ones.
    if (authorization)
    {
        if (auto candidate = from_authorization(*authorization))
        {
            return candidate;
        }
    }
    if (auto q = target.find('?'); q != std::string_view::npos)
    {
        if (auto candidate = from_query(target.substr(q + 1)))
        {
            return candidate;
        }
    }
    // Unlike the Authorization value, this one isn't trimmed: it must be plain and start with
    // KeyPrefix as sent.
    if (x_tillgrove_key && core::is_plain_header_value(*x_tillgrove_key) && x_tillgrove_key->starts_with(KeyPrefix))
    {
        return std::string(*x_tillgrove_key);
    }
    return std::nullopt;
}

} // namespace tillgrove::gate
