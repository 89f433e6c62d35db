#include <array>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tillgrove::core
{
namespace
{

struct Probe
{
    bool reachable = false;
    std::optional<std::uint16_t> status;
};

std::array<Field<Probe>, 2> const ProbeFields{
    field("reachable", &Probe::reachable),
    field("status", &Probe::status, Need::Optional),
};

base::Result<Probe, std::string> read_probe(std::string_view text)
{
    auto v = parse_json(text, DuplicateKeys::KeepLast);
    if (!v)
    {
        return tl::unexpected(v.error());
    }
    return read_record<Probe>(*v, {"struct Probe", ArrayForm::Exact}, ProbeFields);
}

TEST(ParseJson, RefusesRepeatedKeysAtAnyDepthButNotAcrossObjects)
{
    struct Row
    {
        char const* text;
        bool ok;
    };
    std::array const rows{
        Row{R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", true},
        Row{R"({"a":1,"a":1})", false},
        Row{R"({"x":{"k":1,"k":2}})", false},
        Row{R"([{"k":1},{"k":2,"\u006b":3}])", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(parse_json(row.text).has_value(), row.ok) << row.text;
        EXPECT_TRUE(parse_json(row.text, DuplicateKeys::KeepLast).has_value()) << row.text;
    }
    EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate field `a`");
    EXPECT_EQ((*parse_json(R"({"a":1,"a":2})", DuplicateKeys::KeepLast))["a"], 2);
}

TEST(ReadRecord, DescribesTheFirstProblem)
{
    struct Row
    {
        char const* text;
        char const* error;
    };
    std::array const rows{
        Row{R"({"status":3})", "missing field `reachable`"},
        Row{R"({"reachable":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        Row{R"({"reachable":true,"status":70000})", "invalid value: integer `70000`, expected u16"},
        Row{R"({"reachable":true,"status":-2})", "invalid value: integer `-2`, expected u16"},
        Row{R"({"reachable":true,"status":2.5})", "invalid type: floating point `2.5`, expected u16"},
        Row{R"([true])", "invalid length 1, expected struct Probe with 2 elements"},
        Row{R"([true,null,1])", "invalid length 3, expected fewer elements in array"},
        Row{"null", "invalid type: null, expected struct Probe"},
        Row{"7", "invalid type: integer `7`, expected struct Probe"},
    };
    for (auto const& row : rows)
    {
        auto r = read_probe(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error(), row.error) << row.text;
    }
}

TEST(ReadRecord, ObjectAndArrayForms)
{
    auto a = read_probe(R"({"reachable":true,"other":[1]})");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->reachable);
    EXPECT_FALSE(a->status);

    auto b = read_probe(R"([false,204])");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->reachable);
    EXPECT_EQ(b->status, 204);

    auto c = read_probe(R"({"reachable":false,"reachable":true})");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->reachable);
}

TEST(Utf8, ValidatesStrictly)
{
    struct Row
    {
        std::string_view bytes;
        bool valid;
    };
    std::array const rows{
        Row{"plain", true},
        Row{"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", true},
        Row{"\xc0\xaf", false},         // overlong
        Row{"\xed\xa0\x80", false},     // surrogate
        Row{"\xf4\x90\x80\x80", false}, // past U+10FFFF
        Row{"\xe2\x82", false},         // cut short
        Row{"\x80", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << row.bytes;
    }
}

TEST(Writers, FileAndWireForms)
{
    nlohmann::ordered_json file = {
        {"z", 1}, {"a", nlohmann::ordered_json::array()}, {"m", nlohmann::ordered_json::object()}};
    EXPECT_EQ(*file_text(file), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {}\n}");

    nlohmann::json wire = {{"username", "tillgrove"}, {"password", "p"}, {"Z", nullptr}, {"\xc3\xa9", true}};
    EXPECT_EQ(*wire_text(wire), "{\"Z\":null,\"password\":\"p\",\"username\":\"tillgrove\",\"\xc3\xa9\":true}");

    nlohmann::json bad = {{"k", std::string("\xff")}};
    auto r = wire_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, base::ErrorCode::Invalid);
}

} // namespace
} // namespace tillgrove::core
