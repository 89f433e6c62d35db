// What the diagnostics archive hides: the key and token patterns, found by scans that never backtrack,
// and every spelling of a stored value.
#include <array>
#include <memory>
#include <random>
#include <string>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include "window/redaction.h"

namespace tillgrove::window
{
namespace
{

// Eighteen times "LS0t", the base64 of 54 hyphens: the first 72 columns of a MIME line.
constexpr char const* LeadingDashes = "LS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0t";

TEST(Redaction, KeysTokensAndStoredValues)
{
    struct Row
    {
        char const* name;
        std::string text;
        std::string redacted;
    };
    std::string const twenty = "abcdefghijABCDEFGHIJ";
    Row const rows[] = {
        {"phone key", "key tgk_abc-DEF_9 used", "key [hidden] used"},
        {"a whole web token is one mark", "Bearer eyJhbGciOi.eyJzdWIi.sig-nature_1 ok", "Bearer [hidden] ok"},
        {"base64 JSON", "eyJ" + twenty + " end", "[hidden] end"},
        {"the agent key prefix inside a word", "disk-usage sk-ant-api03-x", "di[hidden] [hidden]"},
        {"number, bar and twenty letters", "12|" + twenty, "[hidden]"},
        {"nineteen letters stay", "12|" + twenty.substr(1), "12|" + twenty.substr(1)},
        {"word characters of any script", "tgk_ключ-é1 x", "[hidden] x"},
        {"addresses and ids stay", "ana@example.com c-123 host.example", "ana@example.com c-123 host.example"},
        {"stored credentials", "control 0123456789abcdef password Xy12Zw34Qp", "control [hidden] password [hidden]"},
        {"a short stored value stays", "the agent key e is too short to hide", "the agent key e is too short to hide"},
        {"a hexadecimal value in upper case", "CONTROL 0123456789ABCDEF", "CONTROL [hidden]"},
        {"a value in base64", "WHkxMlp3MzRRcA==", "[hidden]A=="},
        {"a value at the end of a longer base64 text", "Basic dXNlcjpYeTEyWnczNFFw", "Basic dXNlcjp[hidden]"},
        {"a value one byte into a base64 text", "YVh5MTJadzM0UXAh", "YV[hidden]Ah"},
        {"a value in base64url", "t=TG8-bmc_VmE-bHVl;", "t=[hidden];"},
        {"the same value in standard base64", "TG8+bmc/VmE+bHVl", "[hidden]"},
        {"a value in base64url without its padding", "t=az5qP20-bj9vfnA;", "t=[hidden]A;"},
        {"a value's bytes in lower-case hex", "pw 587931325a7733345170.", "pw [hidden]."},
        {"a value's bytes in upper-case hex", "pw 587931325A7733345170.", "pw [hidden]."},
        {"percent-encoded with upper-case digits", "?p=sl%2Fsh%2Bqu%22te%20%C3%A9&x=1", "?p=[hidden]&x=1"},
        {"form-encoded with lower-case digits", "p=sl%2fsh%2bqu%22te+%c3%a9", "p=[hidden]"},
        {"every character percent-encoded", "%58%79%31%32%5A%77%33%34%51%70", "[hidden]"},
        {"JSON-escaped with an escaped slash and a \\u escape",
         R"({"pw":"sl\/sh+qu\"te \u00E9"})",
         R"({"pw":"[hidden]"})"},
        {"JSON-escaped as a serializer writes it", R"({"pw":"sl/sh+qu\"te é"})", R"({"pw":"[hidden]"})"},
        {"every character as a \\u escape",
         R"(\u0058\u0079\u0031\u0032\u005a\u0077\u0033\u0034\u0051\u0070)",
         "[hidden]"},
        {"a percent-encoded value cut short stays", "sl%2Fsh%2Bqu%22te%20%C3", "sl%2Fsh%2Bqu%22te%20%C3"},
        {"an escape of another character stays", "Xy12Zw34Q%71", "Xy12Zw34Q%71"},
        {"percent-encoded twice", "%2558%2579%2531%2532%255A%2577%2533%2534%2551%2570", "[hidden]"},
        {"percent-encoded twice with lower-case digits, mixed with once and not at all",
         "p=sl%252fsh%2bqu%2522te+%25c3%25a9&x",
         "p=[hidden]&x"},
        {"a percent sign encoded twice but no byte after it stays", "Xy12Zw34Q%2525", "Xy12Zw34Q%2525"},
        {"base64 wrapped at 76 columns with CR LF, as MIME does",
         std::string(LeadingDashes) + "LVh5\r\nMTJadzM0UXAhIQ==",
         std::string(LeadingDashes) + "LV[hidden]AhIQ=="},
        {"base64 wrapped with a line feed, as PEM does", "WHkx\nMlp3\nMzRR\ncA==", "[hidden]A=="},
        {"a line break in the middle of a text that is not the value stays", "WHkx\nMlp4", "WHkx\nMlp4"},
        {"hex with colons between bytes", "fp 58:79:31:32:5a:77:33:34:51:70 ok", "fp [hidden] ok"},
        {"hex with colons in upper case", "58:79:31:32:5A:77:33:34:51:70", "[hidden]"},
        {"hex with colons cut short stays", "58:79:31:32:5a:77:33:34:51", "58:79:31:32:5a:77:33:34:51"},
        {"two stored values that overlap hide as one", "pw Xy12Zw34QpMn56Rt.", "pw [hidden]."},
        {"a value repeated hides each time", "Xy12Zw34QpXy12Zw34Qp", "[hidden][hidden]"},
    };
    // The agent key "e" would take every "e" if it were hidden.
    auto const forms = hidden_forms(
        {"0123456789abcdef", "Xy12Zw34Qp", "e", "sl/sh+qu\"te \u00e9", "Lo>ng?Va>lue", "k>j?m>n?o~p", "34QpMn56Rt"});
    for (auto const& row : rows)
    {
        EXPECT_EQ(redact(row.text, forms), row.redacted) << row.name;
    }
}

// The hex form of a short value ends inside the hex form of a longer one that begins like it: the
// automaton, deep in the longer form when the text leaves it, finds the shorter one through its failure
// links.
TEST(Redaction, AFormEndingInsideALongerFormsStartIsHidden)
{
    auto const forms = hidden_forms({"zzABCDEFGHqq", "ABCDEFGH"});
    EXPECT_EQ(redact("id=7a7a414243444546474800", forms), "id=7a7a[hidden]00");
}

// The five patterns as a regular-expression engine reads them, for comparison with the scans.
std::string by_regular_expressions(std::string const& text)
{
    static constexpr std::array<char const*, 5> Patterns{
        R"(eyJ[\w-]+\.[\w-]+\.[\w-]*)",
        R"(eyJ[A-Za-z0-9_=+/-]{20,})",
        R"(tgk_[\w-]+)",
        R"(sk-[\w-]+)",
        R"(\d+\|[A-Za-z0-9]{20,})",
    };
    auto current = icu::UnicodeString::fromUTF8(text);
    for (auto const* pattern : Patterns)
    {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(current, status));
        current = matcher->replaceAll(icu::UnicodeString::fromUTF8("[hidden]"), status);
        EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    }
    std::string out;
    current.toUTF8String(out);
    return out;
}

// Texts cut from the pieces the patterns look for, with word characters, digits and marks of other
// scripts, hide exactly what the regular expressions hide.
TEST(Redaction, TheScansHideWhatTheRegularExpressionsHide)
{
    std::array<std::string, 26> const pieces{
        "eyJ",    "eyJhbGci",   ".",          "-",      "_",   "tgk_", "sk-", "|",      "12",
        "\u0663", "abcdefghij", "ABCDEFGHIJ", "=",      "+",   "/",    " ",   "\u00e9", "\u0301",
        "\u200d", "\u203f",     "k",          "\u4e2d", "x.y", "e",    "\n",  "!"};
    std::mt19937 random(58);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    auto const none = hidden_forms({});
    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        for (int n = length(random); n > 0; --n)
        {
            text += pieces[piece(random)];
        }
        ASSERT_EQ(redact(text, none), by_regular_expressions(text)) << text;
    }
}

} // namespace
} // namespace tillgrove::window
