#pragma once

// Verification of minisign signatures (Ed25519 through libsodium), for the program's own updates.
//
// A public-key file has two lines: an untrusted comment and the key line, base64 of "Ed", the 8-byte
// key id and the 32-byte public key. A signature file has four: an untrusted comment; base64 of the
// algorithm ("Ed" signs the file itself, "ED" its BLAKE2b-512 hash), the key id and the 64-byte
// signature; "trusted comment: " and its text; base64 of the global signature, which signs the
// signature followed by the trusted comment's text. A file is accepted only when every part holds.
//
// Every function is thread-safe. Errors are whole sentences about the update.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::core
{

struct MinisignKey
{
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> public_key{};

    // The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
    [[nodiscard]] std::string id_text() const;
};

struct MinisignSignature
{
    bool prehashed = false; // "ED": the signature covers the file's BLAKE2b-512 hash
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// Reads a public key given as standard base64 of its two-line key file (the form the updater's
// settings hold). Invalid when anything differs from that form.
[[nodiscard]] base::Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file);

// Reads the text of a signature file. Invalid when it is not in the form above (an unknown
// algorithm included).
[[nodiscard]] base::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks a signature file's text against a file's contents: the form, the key id, the signature and
// the global signature, in this order. Gives the trusted comment. Blocks (a pre-hashed signature's
// file is read in blocks, a legacy one's whole); the error for a file that can't be read is the
// system's text.
[[nodiscard]] base::Result<std::string>
verify_minisign_file(MinisignKey const& key, std::string_view signature_text, std::filesystem::path const& file);

} // namespace tillgrove::core
