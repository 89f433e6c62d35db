/*
 * Checks core's base64, digest and comparison helpers against fixed vectors. It covers padded and
 * unpadded url-safe base64, SHA-1 and SHA-256 hex, and equality on equal, differing, prefix and
 * embedded-zero inputs in both argument orders.
 */
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace tillgrove::core
{
namespace
{

// Copies each char's bits into a byte, zero bytes included.
std::vector<std::byte> bytes_of(std::string_view text)
{
    std::vector<std::byte> out;
    for (char c : text)
    {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

// The test vectors of RFC 4648 section 10, in both alphabets.
TEST(Crypto, Base64OfTheStandardVectors)
{
    struct Row
    {
        std::string_view input;
        std::string_view padded;
        std::string_view url;
    };
    // The url form drops the padding: "f" is one byte, which gives two characters, plus "==" in
    // the padded form.
    auto const rows = std::array{
        Row{"", "", ""},
        Row{"f", "Zg==", "Zg"},
        Row{"fo", "Zm8=", "Zm8"},
        Row{"foo", "Zm9v", "Zm9v"},
        Row{"foob", "Zm9vYg==", "Zm9vYg"},
        Row{"fooba", "Zm9vYmE=", "Zm9vYmE"},
        Row{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (auto const& row : rows)
    {
        auto const input = bytes_of(row.input);
        EXPECT_EQ(base64(input), row.padded) << '"' << row.input << '"';
        EXPECT_EQ(base64url(input), row.url) << '"' << row.input << '"';
    }
    // The two alphabets differ in their last two letters.
    auto const high = std::array{std::byte{0xfb}, std::byte{0xff}};
    EXPECT_EQ(base64(high), "+/8=");
    EXPECT_EQ(base64url(high), "-_8");
}

// The vectors of FIPS 180-2 (SHA-1 and SHA-256 of "abc" and of nothing), and the WebSocket handshake's
// own example of RFC 6455 section 1.3.
TEST(Crypto, DigestsOfTheStandardVectors)
{
    EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The handshake's accept value is the base64 of SHA-1 over the client key followed by the
    // protocol's fixed GUID.
    EXPECT_EQ(base64(sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Crypto, EqualInConstantTime)
{
    struct Row
    {
        char const* name;
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    auto const rows = std::array{
        Row{"same", "tgk_abc", "tgk_abc", true},
        Row{"both empty", "", "", true},
        Row{"last byte differs", "tgk_abc", "tgk_abd", false},
        Row{"a prefix", "tgk_ab", "tgk_abc", false},
        Row{"one empty", "", "x", false},
        Row{"differs after a zero byte", std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(equal_in_constant_time(row.a, row.b), row.equal) << row.name;
        // Both orders, so the result cannot depend on which argument is longer or comes first.
        EXPECT_EQ(equal_in_constant_time(row.b, row.a), row.equal) << row.name;
    }
}

} // namespace
} // namespace tillgrove::core
