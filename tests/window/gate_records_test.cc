// The readers and writers of the control API's records.
#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "window/gate_records.h"

namespace tillgrove::window
{
namespace
{

using nlohmann::json;

// Each row gives a text and either the status it must read as or the failure it must give.
TEST(GateStatusReader, ReadsStrictly)
{
    struct Row
    {
        char const* name;
        char const* text;
        std::optional<GateStatus> status; // none: the read fails with `error`
        // The exact expected message; nullptr where only the failure itself is checked.
        char const* error;
    };
    // with_phone has a phone with no last_seen; with_pending is paused and holds one pending
    // request.
    GateStatus const defaults;
    GateStatus with_phone;
    with_phone.phones.push_back(PhoneInfo{"p1", "Pixel", 100, std::nullopt});
    GateStatus with_pending;
    with_pending.paused = true;
    with_pending.pending.push_back(Pending{"r1", "iPhone", 7});
    // The rows show that a listed key given twice fails at any depth while an unlisted one is
    // skipped; that times must be non-negative whole numbers written without a fraction; and that
    // the array form is positional in the order paused, signed_out, keep_awake, phones, pending,
    // where a short array keeps the defaults for its tail but a phone array needs all four fields.
    std::array<Row, 21> const rows{{
        {"empty object takes the defaults", "{}", defaults, ""},
        {"unlisted keys are ignored", R"({"extra":{"a":[1]},"keep_awake":true})", defaults, ""},
        {"white space around", " \n{}\t", defaults, ""},
        {"a phone without last_seen", R"({"phones":[{"id":"p1","name":"Pixel","added_at":100}]})", with_phone, ""},
        {"a phone with last_seen null",
         R"({"phones":[{"id":"p1","name":"Pixel","added_at":100,"last_seen":null}]})",
         with_phone,
         ""},
        {"array forms", R"([true,false,true,[],[["r1","iPhone",7]]])", with_pending, ""},
        {"a short array takes the defaults for its tail", "[false]", defaults, ""},
        {"a listed key twice", R"({"paused":true,"paused":false})", std::nullopt, "duplicate field `paused`"},
        {"an unlisted key twice", R"({"extra":1,"extra":[2],"keep_awake":true})", defaults, ""},
        {"an unlisted key twice deeper down", R"({"extra":{"a":1,"a":2}})", defaults, ""},
        {"an unlisted key twice in a phone",
         R"({"phones":[{"id":"p1","x":1,"name":"Pixel","x":2,"added_at":100}]})",
         with_phone,
         ""},
        {"a phone's listed key twice",
         R"({"phones":[{"id":"p0","id":"p1","name":"Pixel","added_at":100}]})",
         std::nullopt,
         "duplicate field `id`"},
        {"a pending request's listed key twice in the array form",
         R"([false,false,true,[],[{"id":"r","name":"n","name":"m","requested_at":1}]])",
         std::nullopt,
         "duplicate field `name`"},
        {"a phone without added_at",
         R"({"phones":[{"id":"p1","name":"Pixel"}]})",
         std::nullopt,
         "missing field `added_at`"},
        {"a negative time", R"({"pending":[{"id":"r","name":"n","requested_at":-1}]})", std::nullopt, nullptr},
        {"a fractional time", R"({"pending":[{"id":"r","name":"n","requested_at":1.5}]})", std::nullopt, nullptr},
        {"a whole number written as a fraction",
         R"({"pending":[{"id":"r","name":"n","requested_at":1.0}]})",
         std::nullopt,
         nullptr},
        {"a string for a boolean", R"({"paused":"true"})", std::nullopt, nullptr},
        {"too long an array", "[false,false,true,[],[],1]", std::nullopt, nullptr},
        {"a phone array of three", R"({"phones":[["p","n",1]]})", std::nullopt, nullptr},
        {"not JSON reads as null", "<html>", std::nullopt, "invalid type: null, expected struct GateStatus"},
    }};
    for (auto const& row : rows)
    {
        auto const read = read_gate_status_text(row.text);
        if (row.status)
        {
            // If a row meant to succeed fails, the reader's error shows beside its name.
            ASSERT_TRUE(read) << row.name << ": " << read.error();
            EXPECT_EQ(*read, *row.status) << row.name;
            continue;
        }
        ASSERT_FALSE(read) << row.name;
        if (row.error != nullptr)
        {
            EXPECT_EQ(read.error(), row.error) << row.name;
        }
        // Every error, whether or not its wording is checked, must fit on one line.
        EXPECT_EQ(read.error().find('\n'), std::string::npos) << row.name;
    }
}

// Keys come out in field order, not alphabetically, and a missing last_seen is written as null
// instead of being left out.
TEST(GateStatusReader, WritesRecordsInDeclarationOrder)
{
    GateStatus status;
    status.phones.push_back(PhoneInfo{"p1", "Pixel", 100, std::nullopt});
    status.phones.push_back(PhoneInfo{"p2", "Fold", 200, 300});
    status.pending.push_back(Pending{"r1", "iPhone", 7});
    EXPECT_EQ(gate_status_record(status).dump(),
              R"({"paused":false,"signed_out":false,"keep_awake":true,"phones":[)"
              R"({"id":"p1","name":"Pixel","added_at":100,"last_seen":null},)"
              R"({"id":"p2","name":"Fold","added_at":200,"last_seen":300}],)"
              R"("pending":[{"id":"r1","name":"iPhone","requested_at":7}]})");
}

// Reading never fails: a missing, wrongly typed, negative or fractional field falls back to an
// empty code or expiry 0, while a good field beside it is kept, as the "X" row shows.
TEST(PairingCodeReader, ReadsLeniently)
{
    struct Row
    {
        char const* name;
        json value;
        std::string code;
        std::uint64_t expires_at;
    };
    std::array<Row, 6> const rows{{
        {"both", {{"code", "ABCD2345"}, {"expires_at", 1700000600}}, "ABCD2345", 1700000600},
        {"no expiry", {{"code", "ABCD2345"}}, "ABCD2345", 0},
        {"empty object", json::object(), "", 0},
        {"not an object", json::array({"ABCD2345", 5}), "", 0},
        {"a number for the code, a negative expiry", {{"code", 5}, {"expires_at", -1}}, "", 0},
        {"a fractional expiry", {{"code", "X"}, {"expires_at", 1.5}}, "X", 0},
    }};
    for (auto const& row : rows)
    {
        // read_pairing_code returns a value, not a result, so each row checks only the two fields
        // it fills.
        auto const code = read_pairing_code(row.value);
        EXPECT_EQ(code.code, row.code) << row.name;
        EXPECT_EQ(code.expires_at, row.expires_at) << row.name;
    }
}

} // namespace
} // namespace tillgrove::window
