/*
 * Verifies minisign signatures on update files against a public key. parse_minisign_key and
 * parse_minisign_signature both call init_sodium, then split the decoded text into lines and copy
 * fixed byte ranges into the records. verify_minisign_file reaches parsing through signature_for,
 * which also refuses a signature made with another key id. It then reads the file, feeding a
 * BLAKE2b-512 hash for "ED" signatures or collecting the whole contents for "Ed" ones.
 * check_signed verifies the signature and then the global signature. Every failure returns one of
 * the fixed sentences below, or the system's text for a file that can't be read.
 */
#include "core/minisign.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <sodium.h>

namespace tillgrove::core
{

namespace
{

constexpr char const* KeyForm = "The updater's public key is not a minisign public key.";
constexpr char const* SignatureForm = "The update's signature is not a minisign signature.";
constexpr char const* UnknownAlgorithm = "The update's signature uses an algorithm other than Ed25519.";
constexpr char const* FileMismatch = "The update's signature does not match the downloaded file.";
constexpr char const* CommentMismatch = "The update's trusted comment does not match its signature.";

constexpr std::string_view UntrustedPrefix = "untrusted comment: ";
constexpr std::string_view TrustedPrefix = "trusted comment: ";

void init_sodium()
{
    // Safe to call from any thread, any number of times; it fails only without a random source,
    // which verification never uses.
    if (sodium_init() < 0)
    {
        return;
    }
}

// Strict standard base64 with padding, nothing ignored, decoding to exactly `size` bytes.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size)
{
    // One byte more than wanted: a text decoding to size+1 bytes fits and is then refused by the
    // length check, while longer ones fail inside the decoder.
    std::vector<unsigned char> out(size + 1);
    std::size_t length = 0;
    char const* end = nullptr;
    // The end check refuses text with anything left after the last character the decoder accepted,
    // so trailing junk can't pass.
    if (sodium_base642bin(
            out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) !=
            0 ||
        end != text.data() + text.size() || length != size)
    {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// Splits at line feeds, dropping one carriage return before each; a final empty line is no line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // For example, "a\r\nb\n" gives ["a", "b"] and "a\n\nb" gives ["a", "", "b"]; the loop stops
    // once the text is empty, so a final line feed adds no empty line.
    while (!text.empty())
    {
        auto const at = text.find('\n');
        auto line = text.substr(0, at);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (at == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(at + 1);
    }
    return lines;
}

// Copies exactly N bytes; the caller must have checked that `from` holds at least that many, which
// the fixed lengths passed to decode_base64 guarantee.
template <std::size_t N> void copy_into(std::array<unsigned char, N>& to, unsigned char const* from)
{
    std::copy(from, from + N, to.begin());
}

// The checks after the signature over the message (or its hash) has been made.
base::Result<std::string>
check_signed(MinisignKey const& key, MinisignSignature const& sig, unsigned char const* message, std::size_t size)
{
    if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.public_key.data()) != 0)
    {
        return base::fail(base::ErrorCode::Invalid, FileMismatch);
    }
    // The global message is the 64 signature bytes followed directly by the trusted comment's
    // text, with no separator.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.public_key.data()) !=
        0)
    {
        return base::fail(base::ErrorCode::Invalid, CommentMismatch);
    }
    return sig.trusted_comment;
}

base::Result<MinisignSignature> signature_for(MinisignKey const& key, std::string_view signature_text)
{
    auto sig = parse_minisign_signature(signature_text);
    if (!sig)
    {
        return sig;
    }
    // The key id is compared before any signature check, so a file signed by another key gets this
    // sentence rather than FileMismatch.
    if (sig->key_id != key.id)
    {
        // A throwaway key, built only to reuse id_text's formatting for the foreign id.
        MinisignKey other;
        other.id = sig->key_id;
        return base::fail(base::ErrorCode::Invalid,
                          "The update was signed with the key " + other.id_text() + ", not with this program's key " +
                              key.id_text() + ".");
    }
    return sig;
}

} // namespace

std::string MinisignKey::id_text() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // The id is stored little-endian and shown most significant byte first.
    for (std::size_t i = id.size(); i-- > 0;)
    {
        // For example, id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
        text += digits[id[i] >> 4];
        text += digits[id[i] & 0xF];
    }
    return text;
}

base::Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file)
{
    init_sodium();
    // The key file itself is short; anything much longer is not one, nor is nothing.
    if (base64_key_file.empty() || base64_key_file.size() > 1024)
    {
        return base::fail(base::ErrorCode::Invalid, KeyForm);
    }
    // The decoded text is never longer than its base64, so a buffer of the text's size is enough.
    std::vector<unsigned char> file(base64_key_file.size());
    std::size_t length = 0;
    char const* end = nullptr;
    if (sodium_base642bin(file.data(),
                          file.size(),
                          base64_key_file.data(),
                          base64_key_file.size(),
                          nullptr,
                          &length,
                          &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64_key_file.data() + base64_key_file.size())
    {
        return base::fail(base::ErrorCode::Invalid, KeyForm);
    }
    std::string_view const text(reinterpret_cast<char const*>(file.data()), length);
    auto const lines = split_lines(text);
    // A trailing line feed adds no line, but a blank line after the key line makes three, which is
    // refused here; signatures drop such trailing blank lines.
    if (lines.size() != 2 || !lines[0].starts_with(UntrustedPrefix))
    {
        return base::fail(base::ErrorCode::Invalid, KeyForm);
    }
    auto const bytes = decode_base64(lines[1], 42);
    // Only "Ed" is accepted for a key; the 42 bytes are 2 algorithm bytes, the 8-byte id at offset
    // 2 and the 32-byte key at offset 10.
    if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    {
        return base::fail(base::ErrorCode::Invalid, KeyForm);
    }
    MinisignKey key;
    copy_into(key.id, bytes->data() + 2);
    copy_into(key.public_key, bytes->data() + 10);
    return key;
}

base::Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    init_sodium();
    auto lines = split_lines(text);
    // Trailing blank lines are ignored, while a blank line anywhere else still counts toward the
    // four.
    while (!lines.empty() && lines.back().empty())
    {
        lines.pop_back();
    }
    if (lines.size() != 4 || !lines[0].starts_with(UntrustedPrefix) || !lines[2].starts_with(TrustedPrefix))
    {
        return base::fail(base::ErrorCode::Invalid, SignatureForm);
    }
    // The 74 bytes are 2 algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature
    // at offset 10.
    auto const bytes = decode_base64(lines[1], 74);
    auto const global = decode_base64(lines[3], 64);
    if (!bytes || !global)
    {
        return base::fail(base::ErrorCode::Invalid, SignatureForm);
    }
    MinisignSignature sig;
    // The algorithm is judged only after both lines have decoded to the right lengths, so a badly
    // formed file gets SignatureForm, not UnknownAlgorithm.
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    {
        return base::fail(base::ErrorCode::Invalid, UnknownAlgorithm);
    }
    sig.prehashed = (*bytes)[1] == 'D';
    copy_into(sig.key_id, bytes->data() + 2);
    copy_into(sig.signature, bytes->data() + 10);
    // split_lines has already removed any carriage return, so a file with CRLF endings yields the
    // same comment text for the global check.
    sig.trusted_comment = std::string(lines[2].substr(TrustedPrefix.size()));
    copy_into(sig.global_signature, global->data());
    return sig;
}

base::Result<std::string>
verify_minisign_file(MinisignKey const& key, std::string_view signature_text, std::filesystem::path const& file)
{
    auto sig = signature_for(key, signature_text);
    if (!sig)
    {
        return tl::unexpected(sig.error());
    }
    // errno is read when the lambda is called, so it must run right after the failing fopen or
    // fread.
    auto error = []
    {
        return base::fail(std::error_code(errno, std::generic_category()).message());
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!in)
    {
        return error();
    }
    crypto_generichash_state state;
    // An unkeyed hash with the 64-byte output that "ED" signatures cover.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The legacy form signs the whole file, which must then be in memory at once.
    std::vector<unsigned char> whole;
    // A 1 MiB block; for example, a 2.5 MiB file takes reads of 1, 1 and 0.5 MiB.
    std::vector<unsigned char> block(1 << 20);
    for (;;)
    {
        auto const n = std::fread(block.data(), 1, block.size(), in.get());
        if (sig->prehashed)
        {
            crypto_generichash_update(&state, block.data(), n);
        }
        else
        {
            whole.insert(whole.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // A short read means end of file or an error, and ferror tells them apart; a file of
        // exactly one block takes a second read of 0 bytes, which adds nothing.
        if (n < block.size())
        {
            if (std::ferror(in.get()) != 0)
            {
                return error();
            }
            break;
        }
    }
    if (!sig->prehashed)
    {
        // The legacy signature covers the raw contents, so the whole file is passed.
        return check_signed(key, *sig, whole.data(), whole.size());
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_signed(key, *sig, hash.data(), hash.size());
}

} // namespace tillgrove::core
