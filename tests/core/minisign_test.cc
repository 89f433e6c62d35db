/*
 * Tests the minisign key and signature readers and file verification against real signatures made
 * by two generated key pairs. Most tests take a good signature file, split it into lines, change
 * one base64 part at the byte level, then re-encode and rejoin it, so each refusal is traced to a
 * single changed part. Table rows name their case so a failing assertion says which change slipped
 * through. Shared keys live for the whole suite, while each test gets its own sandbox folder.
 */
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/minisign.h"
#include "support/minisign_keys.h"
#include "support/sandbox.h"

namespace tillgrove::core
{
namespace
{

// Lines of a signature file, to change one part of a real signature.
std::vector<std::string> lines_of(std::string const& text)
{
    // Only text ended by a newline becomes a line, so a last line without one is dropped: "a\nb"
    // gives {"a"}. Signatures end in a newline, so nothing is lost there.
    std::vector<std::string> lines;
    std::string line;
    for (char c : text)
    {
        if (c == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else
        {
            line += c;
        }
    }
    return lines;
}

std::string joined(std::vector<std::string> const& lines)
{
    std::string text;
    for (auto const& line : lines)
    {
        // Every line gets its newline back, including the last, so joined(lines_of(s)) gives s
        // back whenever s ends in a newline.
        text += line + "\n";
    }
    return text;
}

std::vector<unsigned char> unbase64(std::string const& text)
{
    // Decoded base64 is never longer than its text, so the text's size is enough room; the vector
    // is cut to the decoded length below.
    std::vector<unsigned char> out(text.size());
    std::size_t length = 0;
    // No characters are ignored and the original alphabet is used, so a space or line break inside
    // the text makes decoding fail and this expectation report it.
    EXPECT_EQ(sodium_base642bin(out.data(),
                                out.size(),
                                text.data(),
                                text.size(),
                                nullptr,
                                &length,
                                nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

std::string rebase64(std::vector<unsigned char> const& bytes)
{
    return base64(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

class MinisignTest : public ::testing::Test
{
  protected:
    // Both key pairs are made once and shared by every test in the suite; ours_ is the key the
    // verifier trusts, theirs_ only signs the foreign cases.
    static void SetUpTestSuite()
    {
        ours_ = new test::MinisignKeys;
        theirs_ = new test::MinisignKeys;
    }
    static void TearDownTestSuite()
    {
        delete ours_;
        delete theirs_;
    }

    MinisignKey key() const
    {
        auto parsed = parse_minisign_key(ours_->public_key_setting());
        EXPECT_TRUE(parsed) << parsed.error().message;
        // On a parse failure the expectation above records it and an empty key is returned, so the
        // test runs on and fails at its own checks.
        return parsed.value_or(MinisignKey{});
    }

    static test::MinisignKeys* ours_;
    static test::MinisignKeys* theirs_;
    // A fresh sandbox for each test, so files written by one test never reach another.
    test::Sandbox files_;
};

test::MinisignKeys* MinisignTest::ours_ = nullptr;
test::MinisignKeys* MinisignTest::theirs_ = nullptr;

TEST_F(MinisignTest, KeyReadsTheSettingFormAndRefusesOthers)
{
    // The key id printed in the key file's comment is the id read from its key line.
    auto const setting = ours_->public_key_setting();
    // The public key setting is the whole key file in base64; decoding it gives the comment line
    // and the key line.
    auto const file = unbase64(setting);
    std::string const text(file.begin(), file.end());
    // minisign prints the id as a number, without leading zeros.
    auto const first_line = text.substr(0, text.find('\n'));
    // The last word of the comment line is the id; padding it to 16 digits makes, for example,
    // "1a2b" into twelve zeros followed by "1a2b", the form id_text() gives.
    auto comment_id = first_line.substr(first_line.rfind(' ') + 1);
    comment_id.insert(0, 16 - comment_id.size(), '0');
    EXPECT_EQ(key().id_text(), comment_id);

    auto const key_line = lines_of(text)[1];
    auto key_bytes = unbase64(key_line);
    auto with_algorithm = key_bytes;
    // The second byte of the key line's algorithm tag is set to 'D', a tag the key reader must
    // refuse.
    with_algorithm[1] = 'D';
    struct Row
    {
        char const* name;
        std::string setting;
    };
    std::array const rows{
        Row{"the key file itself, not base64", text},
        Row{"base64 with a line break inside", setting.substr(0, 40) + "\n" + setting.substr(40)},
        Row{"only the key line", rebase64(std::vector<unsigned char>(key_line.begin(), key_line.end()))},
        Row{"a key line of another algorithm",
            rebase64(
                [&]
                {
                    auto t = lines_of(text)[0] + "\n" + rebase64(with_algorithm) + "\n";
                    return std::vector<unsigned char>(t.begin(), t.end());
                }())},
        Row{"a short key line",
            rebase64(
                [&]
                {
                    auto t = lines_of(text)[0] + "\n" +
                             rebase64(std::vector<unsigned char>(key_bytes.begin(), key_bytes.end() - 1)) + "\n";
                    return std::vector<unsigned char>(t.begin(), t.end());
                }())},
        Row{"empty", ""},
    };
    for (auto const& row : rows)
    {
        auto parsed = parse_minisign_key(row.setting);
        // Each row must fail with the same message; ASSERT stops at the first row that parses,
        // since error() would be meaningless on success.
        ASSERT_FALSE(parsed) << row.name;
        EXPECT_EQ(parsed.error().message, "The updater's public key is not a minisign public key.") << row.name;
    }
}

TEST_F(MinisignTest, BothAlgorithmsVerifyAndGiveTheTrustedComment)
{
    // 3 << 20 is 3,145,728 bytes of 'x', then "end", so the file is 3,145,731 bytes and differs
    // only at its end.
    files_.write("release.tar.gz", std::string(3 << 20, 'x') + "end");
    auto const file = files_.path("release.tar.gz");
    for (bool legacy : {false, true})
    {
        auto const signature = ours_->sign(file, "version:0.3.0", legacy);
        // The base64 of the signature line starts with its algorithm tag, so the first two
        // characters show which form sign() produced.
        EXPECT_EQ(lines_of(signature)[1].substr(0, 2), legacy ? "RW" : "RU") << "Ed is RW..., ED is RU...";
        auto parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed) << parsed.error().message;
        // Only the non-legacy form signs a hash of the file.
        EXPECT_EQ(parsed->prehashed, !legacy);
        auto verified = verify_minisign_file(key(), signature, file);
        ASSERT_TRUE(verified) << (legacy ? "Ed: " : "ED: ") << verified.error().message;
        EXPECT_EQ(*verified, "version:0.3.0");
    }
}

TEST_F(MinisignTest, RefusesEveryChangedPart)
{
    files_.write("release", "the release bytes\n");
    auto const file = files_.path("release");
    auto const good = ours_->sign(file, "version:0.3.0");
    auto const good_legacy = ours_->sign(file, "version:0.3.0", true);
    auto const foreign = theirs_->sign(file, "version:0.3.0");

    // Another key's signature under our key id: only the signature itself can tell.
    auto foreign_lines = lines_of(foreign);
    auto foreign_bytes = unbase64(foreign_lines[1]);
    auto const our_bytes = unbase64(lines_of(good)[1]);
    // Bytes 2 to 9 of a signature line hold the key id; copying ours over the foreign one makes
    // the id check pass, so the only thing left to fail is the signature check itself.
    std::copy(our_bytes.begin() + 2, our_bytes.begin() + 10, foreign_bytes.begin() + 2);
    foreign_lines[1] = rebase64(foreign_bytes);

    auto changed = [](std::string const& signature, std::function<void(std::vector<std::string>&)> const& change)
    {
        auto lines = lines_of(signature);
        change(lines);
        return joined(lines);
    };
    auto algorithm = [&](char second)
    {
        return changed(good,
                       [&](auto& lines)
                       {
                           auto bytes = unbase64(lines[1]);
                           // 'd' relabels a pre-hashed signature as legacy, so the check runs over
                           // the raw file and fails as a mismatch; 'x' is no known tag and is
                           // refused as such.
                           bytes[1] = static_cast<unsigned char>(second);
                           lines[1] = rebase64(bytes);
                       });
    };

    struct Row
    {
        char const* name;
        std::string signature;
        std::string content; // the file's bytes at verification
        std::string error;
    };
    std::string const file_error = "The update's signature does not match the downloaded file.";
    std::string const form_error = "The update's signature is not a minisign signature.";
    // The file on disk is rewritten per row, so rows with the good signature differ only in
    // content: one changed byte, a cut, or an empty file all give the mismatch message.
    std::array const rows{
        Row{"a changed byte", good, "the release bytes!", file_error},
        Row{"a truncated file", good, "the release", file_error},
        Row{"a changed byte, legacy form", good_legacy, "the release bytez\n", file_error},
        Row{"an empty file", good, "", file_error},
        Row{"another key", foreign, "the release bytes\n", "The update was signed with the key "},
        Row{"another key under our key id", joined(foreign_lines), "the release bytes\n", file_error},
        Row{"a changed trusted comment",
            changed(good, [](auto& lines) { lines[2] = "trusted comment: version:9.0.0"; }),
            "the release bytes\n",
            "The update's trusted comment does not match its signature."},
        Row{"the legacy algorithm tag on a pre-hashed signature", algorithm('d'), "the release bytes\n", file_error},
        Row{"an unknown algorithm",
            algorithm('x'),
            "the release bytes\n",
            "The update's signature uses an algorithm other than Ed25519."},
        Row{"no signature", "", "the release bytes\n", form_error},
        Row{"three lines", changed(good, [](auto& lines) { lines.pop_back(); }), "the release bytes\n", form_error},
        Row{"no trusted comment line",
            changed(good, [](auto& lines) { lines[2] = "comment: version:0.3.0"; }),
            "the release bytes\n",
            form_error},
        Row{"a global signature one byte short",
            changed(good,
                    [](auto& lines)
                    {
                        auto bytes = unbase64(lines[3]);
                        bytes.pop_back();
                        lines[3] = rebase64(bytes);
                    }),
            "the release bytes\n",
            form_error},
        Row{"a signature line with a space",
            changed(good, [](auto& lines) { lines[1].insert(8, " "); }),
            "",
            form_error},
    };
    for (auto const& row : rows)
    {
        files_.write("release", row.content);
        auto verified = verify_minisign_file(key(), row.signature, file);
        ASSERT_FALSE(verified) << row.name;
        // A prefix match, because the foreign-key message goes on with both key ids; its full text
        // is checked below.
        EXPECT_TRUE(verified.error().message.starts_with(row.error)) << row.name << ": " << verified.error().message;
    }

    // The key ids of both sides are named when the key differs.
    files_.write("release", "the release bytes\n");
    auto verified = verify_minisign_file(key(), foreign, file);
    ASSERT_FALSE(verified);
    auto const theirs = parse_minisign_key(theirs_->public_key_setting());
    ASSERT_TRUE(theirs);
    // The message names the signer's id first and this program's id second.
    EXPECT_EQ(verified.error().message,
              "The update was signed with the key " + theirs->id_text() + ", not with this program's key " +
                  key().id_text() + ".");
}

TEST_F(MinisignTest, SignatureWithWindowsLineEndsVerifies)
{
    files_.write("release", "bytes");
    auto const signature = ours_->sign(files_.path("release"), "version:0.3.0");
    std::string crlf;
    for (char c : signature)
    {
        // Every newline becomes CRLF, so the reader must accept both line ends and still return
        // the trusted comment.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    auto verified = verify_minisign_file(key(), crlf, files_.path("release"));
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(*verified, "version:0.3.0");
}

TEST_F(MinisignTest, MissingFileGivesTheSystemsText)
{
    files_.write("release", "bytes");
    auto const signature = ours_->sign(files_.path("release"), "c");
    auto verified = verify_minisign_file(key(), signature, files_.path("gone"));
    ASSERT_FALSE(verified);
    // The error carries the system's own text for a missing file.
    EXPECT_EQ(verified.error().message, "No such file or directory");
}

} // namespace
} // namespace tillgrove::core
