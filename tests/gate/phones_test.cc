#include <array>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "gate/phones.h"
#include "support/sandbox.h"

namespace tillgrove::gate
{
namespace
{

TEST(GatePhones, KeysAre47UrlSafeCharactersAndOnlyTheirDigestIsKept)
{
    test::Sandbox sandbox;
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto issued = issue_phone(store, "Pixel", 1700000000);
    ASSERT_TRUE(issued) << issued.error().message;
    auto const& key = issued->key;
    // A four-character prefix plus 43 characters from the URL-safe alphabet makes 47.
    ASSERT_EQ(key.size(), 47u);
    EXPECT_TRUE(key.starts_with("tgk_"));
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    // The phone record holds the hex SHA-256 of the key, and the file on disk never contains the
    // key itself.
    EXPECT_EQ(issued->phone.key_sha256, core::sha256_hex(key));
    EXPECT_EQ(issued->phone.id.size(), 16u);
    EXPECT_EQ(issued->phone.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sandbox.read("phones.json").find(key), std::string::npos);
    // Two calls give two different keys.
    EXPECT_NE(make_phone_key(), make_phone_key());
}

TEST(GatePhones, FileLayoutIsPrettyInFieldOrderWithNullLastSeen)
{
    std::vector<Phone> const phones{
        {"0011223344556677", "Pixel", std::string(64, 'a'), 10, std::nullopt},
        {"8899aabbccddeeff", "iPhone", std::string(64, 'b'), 20, 30},
    };
    // The layout uses two-space indentation, fields in the order id, name, key_sha256, added_at,
    // last_seen, and null for a missing last_seen; an empty list is "[]" with no line break, and
    // reading the text back gives equal phones.
    auto text = phones_to_json(phones);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[\n"
              "  {\n"
              "    \"id\": \"0011223344556677\",\n"
              "    \"name\": \"Pixel\",\n"
              "    \"key_sha256\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"added_at\": 10,\n"
                  "    \"last_seen\": null\n"
                  "  },\n"
                  "  {\n"
                  "    \"id\": \"8899aabbccddeeff\",\n"
                  "    \"name\": \"iPhone\",\n"
                  "    \"key_sha256\": \"" +
                  std::string(64, 'b') +
                  "\",\n"
                  "    \"added_at\": 20,\n"
                  "    \"last_seen\": 30\n"
                  "  }\n"
                  "]");
    EXPECT_EQ(*phones_to_json({}), "[]");
    EXPECT_EQ(parse_phones(*text), phones);
}

struct ParseRow
{
    char const* name;
    char const* text;
    std::size_t count; // phones read; 0 with ok=false means refused
    bool ok;
};

TEST(GatePhones, ReaderIsStrictAndOneBadElementRefusesTheWholeFile)
{
    std::array<ParseRow, 11> const rows{{
        {"empty array", " [ ] ", 0, true},
        {"object with keys in any order, others ignored",
         R"([{"added_at":1,"name":"a","x":[1],"key_sha256":"k","id":"i"}])",
         1,
         true},
        {"five-element array", R"([["i","a","k",1,null]])", 1, true},
        {"last_seen absent", R"([{"id":"i","name":"a","key_sha256":"k","added_at":1}])", 1, true},
        {"four-element array", R"([["i","a","k",1]])", 0, false},
        {"one bad element among good",
         R"([{"id":"i","name":"a","key_sha256":"k","added_at":1},{"id":"j","name":"b","key_sha256":"k"}])",
         0,
         false},
        {"negative added_at", R"([{"id":"i","name":"a","key_sha256":"k","added_at":-1}])", 0, false},
        {"fractional last_seen", R"([{"id":"i","name":"a","key_sha256":"k","added_at":1,"last_seen":1.5}])", 0, false},
        {"duplicate key", R"([{"id":"i","id":"j","name":"a","key_sha256":"k","added_at":1}])", 0, false},
        {"not an array", R"({"id":"i"})", 0, false},
        {"trailing text", "[] x", 0, false},
    }};
    for (auto const& row : rows)
    {
        // A phone is an object with keys in any order (others ignored, last_seen optional) or a
        // five-element array. A four-element array, a missing field, a negative or fractional
        // number, a repeated key, a top level that is not an array, or trailing text refuses the
        // whole file rather than skipping the bad element.
        auto phones = parse_phones(row.text);
        EXPECT_EQ(bool(phones), row.ok) << row.name;
        if (phones)
        {
            EXPECT_EQ(phones->size(), row.count) << row.name;
        }
    }
}

TEST(GatePhones, BadFileLoadsEmptyAndStaysUntilTheNextSave)
{
    test::Sandbox sandbox;
    sandbox.write("phones.json", R"([{"id":"i"}])");
    // A file the reader refuses loads as an empty store and is left on disk exactly as it was.
    auto store = load_phones(sandbox.path("phones.json"));
    EXPECT_TRUE(store.phones.empty());
    EXPECT_EQ(sandbox.read("phones.json"), R"([{"id":"i"}])");
}

TEST(GatePhones, LastSeenIsWrittenAtMostOnceAMinutePerPhone)
{
    test::Sandbox sandbox;
    auto const file = sandbox.path("phones.json");
    PhoneStore store{file, {}, {}};
    auto issued = issue_phone(store, "Pixel", 1000);
    ASSERT_TRUE(issued);
    std::mutex store_lock;
    std::mutex file_lock;
    // Each read of the file first saves what a match marked, as the record saver does when woken.
    auto const on_disk = [&]
    {
        EXPECT_TRUE(save_due_phones(store_lock, store, file_lock).has_value());
        return parse_phones(sandbox.read("phones.json"))->at(0).last_seen;
    };

    // The minute is measured from the last_seen last written: 2000 is written, 2030 only updates
    // memory because 30 s < 60 s, and 2060 is 60 s past the record and is written.
    EXPECT_EQ(match_phone(store, issued->key, 2000), issued->phone.id);
    EXPECT_EQ(on_disk(), 2000u) << "the first match after start writes";
    EXPECT_EQ(match_phone(store, issued->key, 2030), issued->phone.id);
    EXPECT_EQ(store.phones[0].last_seen, 2030u);
    EXPECT_EQ(on_disk(), 2000u) << "30 s later only memory changes";
    EXPECT_TRUE(match_phone(store, issued->key, 2060));
    EXPECT_EQ(on_disk(), 2060u);
    // An earlier time is kept in memory, but the file keeps 2060 until a later match is a minute
    // past that record again.
    EXPECT_TRUE(match_phone(store, issued->key, 1000));
    EXPECT_EQ(on_disk(), 2060u) << "a clock set back writes nothing until it passes the record";
    EXPECT_EQ(store.phones[0].last_seen, 1000u);

    // After a restart a stored last_seen seeds the interval.
    auto reloaded = load_phones(file);
    auto const reloaded_on_disk = [&]
    {
        EXPECT_TRUE(save_due_phones(store_lock, reloaded, file_lock).has_value());
        return parse_phones(sandbox.read("phones.json"))->at(0).last_seen;
    };
    // The reloaded store starts its interval from the 2060 read from the file: 2070 is 10 s past
    // and is not written, while 2120 is 60 s past and is written.
    EXPECT_TRUE(match_phone(reloaded, issued->key, 2070));
    EXPECT_EQ(reloaded_on_disk(), 2060u);
    EXPECT_TRUE(match_phone(reloaded, issued->key, 2120));
    EXPECT_EQ(reloaded_on_disk(), 2120u);

    // An unknown key matches no phone and yields nothing.
    EXPECT_FALSE(match_phone(reloaded, "tgk_unknown", 3000));
}

TEST(GatePhones, RemovingWritesOnlyWhenAPhoneWasThere)
{
    test::Sandbox sandbox;
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto first = issue_phone(store, "A", 1);
    auto second = issue_phone(store, "B", 2);
    ASSERT_TRUE(first && second);
    // With the file deleted, the next call shows whether it writes at all.
    std::filesystem::remove(sandbox.path("phones.json"));

    // An unknown id returns false without error and does not recreate the file.
    auto none = remove_phone(store, "ffffffffffffffff");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("phones.json")));

    // A known id returns true, rewrites the file without that phone, and stops its key from
    // matching.
    auto removed = remove_phone(store, first->phone.id);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    auto const listed = parse_phones(sandbox.read("phones.json"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).name, "B");
    EXPECT_FALSE(match_phone(store, first->key, 10));
}

TEST(GatePhones, FailedSaveListsNoPhoneWithoutItsKey)
{
    test::Sandbox sandbox;
    // A folder where the temporary file goes makes the save fail (tests may run as root).
    std::filesystem::create_directories(sandbox.path("phones.json.tmp"));
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto issued = issue_phone(store, "A", 1);
    // The phone whose save failed is taken back out and unsaved stays clear, so no phone is listed
    // whose key the caller never received.
    EXPECT_FALSE(issued);
    EXPECT_TRUE(store.phones.empty());
    EXPECT_FALSE(store.unsaved);
}

TEST(GatePhones, ARemovalWhoseSaveFailsStandsAndIsSavedByTheNextTry)
{
    test::Sandbox sandbox;
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto gone = issue_phone(store, "Gone", 1);
    auto kept = issue_phone(store, "Kept", 2);
    ASSERT_TRUE(gone && kept);
    std::filesystem::create_directories(sandbox.path("phones.json.tmp"));

    // The removal is applied in memory even though the save fails: the key stops matching at once
    // and unsaved is set.
    auto failed = remove_phone(store, gone->phone.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Is a directory");
    EXPECT_FALSE(match_phone(store, gone->key, 10)) << "the key is refused at once";
    EXPECT_TRUE(store.unsaved);
    // While the save keeps failing, removing the same id again retries the save and fails the same
    // way, but an id never listed still gives false without an error.
    auto again = remove_phone(store, gone->phone.id);
    ASSERT_FALSE(again) << "a repeated removal saves again and fails the same";
    EXPECT_EQ(again.error().message, "Is a directory");
    EXPECT_EQ(remove_phone(store, "ffffffffffffffff"), false) << "an id never listed is still unknown";

    std::filesystem::remove(sandbox.path("phones.json.tmp"));
    // Once the file can be written, asking again for the removal that failed to save reports true
    // and clears unsaved; after that the id reports false.
    auto saved = remove_phone(store, gone->phone.id);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(*saved) << "the removal the user asked for answers as one";
    EXPECT_FALSE(store.unsaved);
    auto const listed = parse_phones(sandbox.read("phones.json"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).name, "Kept");
    EXPECT_EQ(remove_phone(store, gone->phone.id), false) << "once told, the id is unknown";
}

TEST(GatePhones, TheDueSaveWritesAnUnsavedChangeOnceItCan)
{
    test::Sandbox sandbox;
    std::mutex store_lock;
    std::mutex file_lock;
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto gone = issue_phone(store, "Gone", 1);
    ASSERT_TRUE(gone);
    // With nothing unsaved, the due save succeeds without writing anything.
    EXPECT_TRUE(save_due_phones(store_lock, store, file_lock).has_value()) << "nothing is due";
    std::filesystem::create_directories(sandbox.path("phones.json.tmp"));
    ASSERT_FALSE(remove_phone(store, gone->phone.id));
    ASSERT_FALSE(issue_phone(store, "Unsaved", 2));

    // The failed removal keeps the store unsaved, so the due save keeps trying and failing, and
    // the file still lists Gone.
    EXPECT_FALSE(save_due_phones(store_lock, store, file_lock).has_value()) << "still unsaved while the save fails";
    ASSERT_EQ(parse_phones(sandbox.read("phones.json"))->at(0).name, "Gone");

    std::filesystem::remove(sandbox.path("phones.json.tmp"));
    // With the directory gone, the due save writes the pending removal; the refused "Unsaved"
    // phone was already taken out and never reaches the file.
    EXPECT_TRUE(save_due_phones(store_lock, store, file_lock).has_value());
    auto const listed = parse_phones(sandbox.read("phones.json"));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "the removal is saved, and the phone whose key went to nobody is not listed";
    EXPECT_EQ(remove_phone(store, gone->phone.id), true) << "the failed removal asked again answers as done";
    EXPECT_EQ(remove_phone(store, gone->phone.id), false) << "and once told, the id is unknown";
}

TEST(GatePhones, APhoneWhoseSaveFailedIsTakenBackOutAndTheListIsAsBefore)
{
    test::Sandbox sandbox;
    PhoneStore store{sandbox.path("phones.json"), {}, {}};
    auto kept = issue_phone(store, "Kept", 1);
    auto gone = issue_phone(store, "Gone", 1);
    ASSERT_TRUE(kept && gone);
    std::filesystem::create_directories(sandbox.path("phones.json.tmp"));

    // A new phone whose save fails is taken out again, leaving the two earlier phones and a clear
    // unsaved flag.
    auto refused = issue_phone(store, "Refused", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Is a directory");
    ASSERT_EQ(store.phones.size(), 2u);
    EXPECT_FALSE(store.unsaved) << "memory and file agree again";

    // A change that failed to save before stays unsaved: only the new phone is taken out.
    ASSERT_FALSE(remove_phone(store, gone->phone.id));
    ASSERT_FALSE(issue_phone(store, "Refused", 3));
    ASSERT_EQ(store.phones.size(), 1u);
    EXPECT_EQ(store.phones[0].name, "Kept");
    EXPECT_TRUE(store.unsaved);
}

struct CandidateRow
{
    char const* name;
    char const* target;
    char const* authorization; // nullptr: absent
    char const* x_key;         // nullptr: absent
    char const* expected;      // nullptr: none
};

TEST(GatePhones, KeyCandidateComesFromTheFirstPlaceThatYieldsOne)
{
    std::array<CandidateRow, 15> const rows{{
        {"bearer with spaces around", "/x", "Bearer   tgk_A  ", nullptr, "tgk_A"},
        {"bearer in lower case is passed over", "/x", "bearer tgk_A", nullptr, nullptr},
        {"lower-case bearer falls through to the header", "/x", "bearer tgk_A", "tgk_B", "tgk_B"},
        {"bearer of another kind falls through", "/x", "Bearer abc", "tgk_B", "tgk_B"},
        {"bearer that is only the prefix", "/x", "Bearer tgk_", nullptr, "tgk_"},
        {"bearer too short", "/x", "Bearer ", "tgk_B", "tgk_B"},
        {"authorization with a non-ASCII byte", "/x?token=tgk_Q", "Bearer tgk_A\xc3\xa9", nullptr, "tgk_Q"},
        {"wrong bearer still decides", "/x", "Bearer tgk_wrong", "tgk_B", "tgk_wrong"},
        {"first token pair decides", "/x?token=tgk_bad&token=tgk_good", nullptr, nullptr, "tgk_bad"},
        {"first token pair without prefix ends the query", "/x?token=abc&token=tgk_Q", nullptr, "tgk_B", "tgk_B"},
        {"percent-escaped underscore", "/x?a=1&token=tgk%5FQ%2B+", nullptr, nullptr, "tgk_Q+ "},
        {"token without a value", "/x?token&token=tgk_Q", nullptr, "tgk_B", "tgk_B"},
        {"other names are not token", "/x?Token=tgk_Q&tokenx=tgk_R", nullptr, nullptr, nullptr},
        {"header is taken untrimmed", "/x", nullptr, "tgk_B ", "tgk_B "},
        {"header without prefix", "/x", nullptr, " tgk_B", nullptr},
    }};
    for (auto const& row : rows)
    {
        // Maps nullptr to an absent header, so a row can leave a source out.
        auto const opt = [](char const* s)
        {
            return s == nullptr ? std::optional<std::string_view>() : std::optional<std::string_view>(s);
        };
        // The candidate comes from the Authorization header, then the first query pair named
        // exactly token, then the key header. An Authorization value counts only if it starts with
        // "Bearer " in that case, is plain ASCII and, once trimmed, starts with tgk_; otherwise
        // the next source is tried. Once a source yields a tgk_ value, that value decides even if
        // it is wrong.
        auto candidate = key_candidate(row.target, opt(row.authorization), opt(row.x_key));
        // Only the first token pair is looked at; a value without the prefix or no value moves on,
        // and the value is percent-decoded with + read as a space. The header value is taken
        // untrimmed and must start with tgk_.
        if (row.expected == nullptr)
        {
            EXPECT_FALSE(candidate) << row.name << ": " << candidate.value_or("");
        }
        else
        {
            EXPECT_EQ(candidate.value_or("<none>"), row.expected) << row.name;
        }
    }
}

} // namespace
} // namespace tillgrove::gate
