/*
 * Exercises the pairing state through its free functions: drawing code characters from the
 * alphabet with rejection, normalising typed text, checking a code against its failure count and
 * expiry, the queue of pending pairing requests and their decisions, the display name a phone asks
 * for, and the ask-body parser. Each test builds a PairingState by hand. Now is a fixed Unix time,
 * so the expiry arithmetic is exact.
 */
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "gate/pairing_state.h"

namespace tillgrove::gate
{
namespace
{

// A fixed Unix time in seconds; tests add offsets to it instead of reading a clock.
constexpr std::uint64_t Now = 1'700'000'000;

// Builds a state holding a code; the default expiry of Now + 600 matches the lifetime that
// new_pairing_code is checked to give below.
PairingState with_code(std::string code, std::uint64_t expires_at = Now + 600)
{
    PairingState s;
    s.code = std::move(code);
    s.expires_at = expires_at;
    return s;
}

TEST(PairingCode, DrawsFromTheAlphabetWithRejection)
{
    // The draw's 128-bit product with 31: the high half picks, a low half of 31 * 2^59 or more rejects.
    constexpr std::uint64_t limit = std::uint64_t{31} << 59;
    struct Row
    {
        char const* name;
        std::uint64_t draw;
        std::optional<char> expected;
    };
    // Smallest draw whose product's low half reaches the limit: ceil(limit / 31) = 2^59.
    std::array const rows{
        Row{"zero", 0, 'A'},
        Row{"last accepted in the first bucket", (std::uint64_t{1} << 59) - 1, 'A'},
        Row{"first rejected", std::uint64_t{1} << 59, std::nullopt},
        Row{"largest draw", ~std::uint64_t{0}, std::nullopt},
        Row{"start of the second bucket", (~std::uint64_t{0} / 31) + 1, 'B'},
    };
    // For "start of the second bucket", d = floor((2^64 - 1) / 31) + 1 makes 31·d just pass 2^64,
    // so the high half is 1 (the alphabet's second letter) and the low half is below 31, far under
    // the limit.
    for (auto const& row : rows)
    {
        EXPECT_EQ(code_char_from_draw(row.draw), row.expected) << row.name;
    }
    EXPECT_EQ(limit, std::uint64_t{31} << 59);

    PairingState s;
    // A non-zero failure count shows that making a new code resets it.
    s.failures = 4;
    auto made = new_pairing_code(s, Now);
    // Eight characters, all from PairingAlphabet, valid for 600 seconds from the given time, and
    // stored in the state as well as returned.
    EXPECT_EQ(made.code.size(), 8u);
    EXPECT_EQ(made.code.find_first_not_of(PairingAlphabet), std::string::npos);
    EXPECT_EQ(made.expires_at, Now + 600);
    EXPECT_EQ(s.code, made.code);
    EXPECT_EQ(s.failures, 0u);
}

TEST(PairingCode, TypedTextIsNormalised)
{
    struct Row
    {
        char const* typed;
        char const* expected;
    };
    std::array const rows{
        Row{"abcd-2345", "ABCD2345"},
        Row{" a b c d 2 3 4 5 ", "ABCD2345"},
        Row{"ab\tcd", "AB\tCD"},
        Row{"stra\xc3\x9f"
            "e",
            "STRASSE"},                      // ß
        Row{"\xef\xac\x80", "FF"},           // ﬀ
        Row{"\xc5\xbf", "S"},                // long s
        Row{"i", "I"},                       // never the Turkish dotted capital
        Row{"\xe2\x80\x93", "\xe2\x80\x93"}, // an en dash is no hyphen-minus
    };
    for (auto const& row : rows)
    {
        // Per the rows, hyphens and spaces are dropped but a tab is kept, and letters are
        // upper-cased by full case mapping, so one character can become two.
        EXPECT_EQ(normalise_typed_code(row.typed), row.expected) << row.typed;
    }
}

TEST(PairingCode, MatchUsesTheCodeUp)
{
    // A match uses the code up: the stored code is cleared and the failure count stays 0, so the
    // same text typed again fails and counts one failure.
    auto s = with_code("ABCD2345");
    EXPECT_TRUE(check_pairing_code(s, "abcd-2345", Now));
    EXPECT_FALSE(s.code);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_FALSE(check_pairing_code(s, "abcd-2345", Now));
    EXPECT_EQ(s.failures, 1u);
}

TEST(PairingCode, TenthFailureDropsTheCodeWhateverTheCause)
{
    auto s = with_code("ABCD2345");
    // Nine wrong tries leave the code in place, and the right code still matches afterwards.
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_FALSE(check_pairing_code(s, "WRONG", Now));
    }
    EXPECT_TRUE(s.code) << "nine failures leave the code";
    EXPECT_TRUE(check_pairing_code(s, "ABCD2345", Now));

    // Failures while the code is out of date count too; the expired code itself is never dropped.
    auto t = with_code("ABCD2345", Now);
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_FALSE(check_pairing_code(t, "ABCD2345", Now));
    }
    EXPECT_TRUE(t.code);
    // At Now - 5 the code would be in date, but this wrong entry is the tenth failure, which
    // clears the code, so the right code at the same time then fails.
    EXPECT_FALSE(check_pairing_code(t, "WRONG", Now - 5));
    EXPECT_FALSE(t.code);
    EXPECT_FALSE(check_pairing_code(t, "ABCD2345", Now - 5));

    // With no code at all, a check still fails and still counts a failure.
    PairingState none;
    EXPECT_FALSE(check_pairing_code(none, "ABCD2345", Now));
    EXPECT_EQ(none.failures, 1u);
}

TEST(PairingCode, ExpiresAtTheExactSecond)
{
    auto s = with_code("ABCD2345", Now + 600);
    // The code is valid only while now < expires_at: at exactly 600 s past Now it is refused, and
    // one second earlier it matches.
    EXPECT_FALSE(check_pairing_code(s, "ABCD2345", Now + 600));
    EXPECT_TRUE(check_pairing_code(s, "ABCD2345", Now + 599));
}

TEST(Pending, DecisionsAndListing)
{
    PairingState s;
    // add_pending returns a 16-character lowercase hex id, and two requests get different ids.
    auto a = add_pending(s, "A", Now);
    auto b = add_pending(s, "B", Now + 1);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);

    // decide_pending returns true while the id is listed, and a later decision overwrites the
    // earlier one; list_pending leaves decided entries out, so only b is listed, with its
    // requested_at.
    EXPECT_TRUE(decide_pending(s, a, true));
    EXPECT_TRUE(decide_pending(s, a, false)) << "a later decision replaces the earlier";
    EXPECT_EQ(pending_decision(s, a), Decision::Deny);
    auto listed = list_pending(s);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, b);
    EXPECT_EQ(listed[0].requested_at, Now + 1);

    // Once removed, the id is unknown: no decision can be recorded for it or read back.
    remove_pending(s, a);
    EXPECT_FALSE(decide_pending(s, a, true));
    EXPECT_EQ(pending_decision(s, a), std::nullopt);
}

// Concatenates piece the given number of times; zero or a negative count gives an empty string.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
    {
        out += piece;
    }
    return out;
}

TEST(Pending, DisplayName)
{
    std::string const hundred(100, 'x');
    struct Row
    {
        char const* name;
        std::optional<std::string> asked;
        std::string expected;
    };
    std::array const rows{
        Row{"absent", std::nullopt, "Phone"},
        Row{"empty", "", "Phone"},
        Row{"white space only", " \t\n\xe3\x80\x80", "Phone"},
        Row{"trimmed", "  Pixel 8\xc2\xa0", "Pixel 8"},
        Row{"cut to 80", hundred, std::string(80, 'x')},
        Row{"trimmed before the cut", "   " + std::string(79, 'y') + "zz", std::string(79, 'y') + "z"},
        Row{"cut counts characters not bytes",
            std::string(40, 'a') + repeat("\xc3\xa9", 50),
            std::string(40, 'a') + repeat("\xc3\xa9", 40)},
    };
    for (auto const& row : rows)
    {
        // Absent, empty or all-white-space names fall back to "Phone". Otherwise the name is
        // trimmed first and then cut to 80 characters counted as characters, not bytes. For
        // example, 3 spaces, 79 'y' and "zz" trim to 81 characters and keep 79 'y' plus one 'z',
        // and 40 letters plus 50 two-byte characters keep 40 of the latter.
        EXPECT_EQ(phone_display_name(row.asked), row.expected) << row.name;
    }
}

TEST(Pending, AskBody)
{
    struct Row
    {
        char const* body;
        bool ok;
        char const* code;
        std::optional<std::string> name;
    };
    std::array const rows{
        Row{R"({"code":"abcd","name":"P"})", true, "abcd", "P"},
        Row{R"({"name":null,"code":"abcd","x":[1]})", true, "abcd", std::nullopt},
        Row{R"({"code":"abcd"})", true, "abcd", std::nullopt},
        Row{R"(["abcd","P"])", true, "abcd", "P"},
        Row{R"(["abcd",null])", true, "abcd", std::nullopt},
        Row{R"(["abcd"])", false, "", std::nullopt},
        Row{R"(["abcd","P",1])", false, "", std::nullopt},
        Row{R"({"name":"P"})", false, "", std::nullopt},
        Row{R"({"code":"a","code":"b"})", false, "", std::nullopt},
        Row{R"({"code":5})", false, "", std::nullopt},
        Row{R"({"code":"a","name":5})", false, "", std::nullopt},
        Row{R"({"code":"a"} x)", false, "", std::nullopt},
        Row{"", false, "", std::nullopt},
    };
    for (auto const& row : rows)
    {
        // The body is either an object with a string code and an optional string-or-null name
        // (other keys ignored), or an array of exactly two elements. A missing code, wrong types,
        // a repeated key, trailing text or an empty body yields no value.
        auto r = parse_ask(row.body);
        ASSERT_EQ(r.has_value(), row.ok) << row.body;
        if (r)
        {
            EXPECT_EQ(r->code, row.code) << row.body;
            EXPECT_EQ(r->name, row.name) << row.body;
        }
    }
}

} // namespace
} // namespace tillgrove::gate
