/*
 * Hashes text and files with OpenSSL and turns bytes into text: lowercase hex, padded standard
 * base64 and unpadded URL-safe base64. Both base64 forms share one encoder that differs only in
 * alphabet and padding. The whole-file hash reads in 1 MiB blocks and reports open and read
 * failures as errors. The string hash keeps a fetched algorithm and a per-thread context, falling
 * back to a one-shot digest when those are not usable.
 */
#include "core/crypto.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tillgrove::core
{

namespace
{

// N must match the digest's length: 32 for SHA-256, 20 for SHA-1; the written size is not checked.
template <std::size_t N> std::array<std::byte, N> digest(EVP_MD const* md, std::string_view bytes)
{
    std::array<std::byte, N> out{};
    unsigned int size = 0;
    // EVP_Digest only fails on allocation failure inside OpenSSL; the digest stays zero then.
    (void)EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &size, md, nullptr);
    return out;
}

// Each full group of 3 bytes becomes 4 characters, 6 bits each. A tail of 1 or 2 bytes gives 2 or
// 3 characters, padded with "==" or "=" only when pad is set. For example, "Ma" (0x4D 0x61) gives
// v = 0x4D6100, whose groups 19, 22 and 4 give "TWE", then "=".
std::string encode64(std::span<std::byte const> bytes, char const* alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k)
    {
        return static_cast<unsigned>(bytes[k]);
    };
    // Testing i + 3 <= size, not i <= size - 3, keeps an input shorter than 3 bytes from wrapping
    // the unsigned subtraction.
    for (; i + 3 <= bytes.size(); i += 3)
    {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t const rest = bytes.size() - i;
    if (rest == 1)
    {
        unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
        {
            out += "==";
        }
    }
    else if (rest == 2)
    {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
        {
            out += '=';
        }
    }
    return out;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    // Every phone request takes one: the algorithm is fetched once (EVP_sha256() looks it up in the
    // provider store again, under its locks, on every use) and each thread reuses one context.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // DigestInit_ex2 is called on every use, so nothing from this thread's previous hash carries
    // over.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> const context(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
    std::array<std::byte, 32> out{};
    auto* const raw = reinterpret_cast<unsigned char*>(out.data());
    unsigned int size = 0;
    // If the fetch or any step fails, the one-shot digest with EVP_sha256() computes the value
    // instead.
    if (sha256 == nullptr || context == nullptr || EVP_DigestInit_ex2(context.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), raw, &size) != 1)
    {
        out = digest<32>(EVP_sha256(), bytes);
    }
    return hex(out);
}

std::array<std::byte, 20> sha1(std::string_view bytes)
{
    return digest<20>(EVP_sha1(), bytes);
}

// Two lowercase digits per byte, high nibble first, so 0xAB gives "ab" and an empty span gives "".
std::string hex(std::span<std::byte const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        auto const v = static_cast<unsigned>(bytes[i]);
        out[2 * i] = digits[v >> 4];
        out[2 * i + 1] = digits[v & 15];
    }
    return out;
}

std::string base64(std::span<std::byte const> bytes)
{
    return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// A length mismatch returns at once. For equal lengths, CRYPTO_memcmp's time does not depend on
// where the bytes first differ.
bool equal_in_constant_time(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64url(std::span<std::byte const> bytes)
{
    return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// The lambda reads errno when it is called, so it must run right after the failing call.
base::Result<std::string> sha256_file_hex(std::filesystem::path const& file)
{
    auto error = []
    {
        return base::fail(std::error_code(errno, std::generic_category()).message());
    };
    // The "e" mode flag opens the file close-on-exec in glibc.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!in)
    {
        return error();
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    {
        return base::fail("SHA-256 is not available");
    }
    std::vector<unsigned char> block(1 << 20);
    for (;;)
    {
        auto const n = std::fread(block.data(), 1, block.size(), in.get());
        if (n > 0)
        {
            EVP_DigestUpdate(ctx.get(), block.data(), n);
        }
        // A short read means end of file or an error; ferror tells them apart. A file that is an
        // exact multiple of the block size ends on a following read of 0 bytes.
        if (n < block.size())
        {
            if (std::ferror(in.get()) != 0)
            {
                return error();
            }
            break;
        }
    }
    std::array<std::byte, 32> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return hex(out);
}

} // namespace tillgrove::core
