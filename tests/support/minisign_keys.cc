/*
 * Drives the minisign command through std::system. The constructor writes a passwordless key pair
 * into the object's own folder. sign writes each signature to one fixed file there and reads it
 * back as text. Failures show up as test failures, not as returned errors.
 */
#include "support/minisign_keys.h"

#include <cstdlib>
#include <span>

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace tillgrove::test
{

namespace
{

// Wraps text in single quotes for the shell, turning each embedded quote into close, escaped
// quote, reopen: it's becomes 'it'\''s'.
std::string quoted(std::string const& text)
{
    std::string out = "'";
    for (char c : text)
    {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

MinisignKeys::MinisignKeys()
{
    // Output goes to /dev/null and input comes from /dev/null, so a prompt cannot wait on the
    // terminal.
    auto const status = std::system(("minisign -G -W -p " + quoted(folder_.path("key.pub").string()) + " -s " +
                                     quoted(folder_.path("key.sec").string()) + " >/dev/null 2>&1 </dev/null")
                                        .c_str());
    EXPECT_EQ(status, 0) << "minisign could not make a key pair";
}

std::string MinisignKeys::public_key_setting() const
{
    auto const file = folder_.read("key.pub");
    return core::base64(std::as_bytes(std::span(file.data(), file.size())));
}

std::string MinisignKeys::sign(std::filesystem::path const& file, std::string const& trusted_comment, bool legacy) const
{
    auto const signature = folder_.path("last.minisig");
    // Removed first, so the text read afterwards never comes from an earlier call.
    std::filesystem::remove(signature);
    auto const status =
        std::system(("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                     quoted(folder_.path("key.sec").string()) + " -x " + quoted(signature.string()) + " -t " +
                     quoted(trusted_comment) + " -m " + quoted(file.string()) + " >/dev/null 2>&1 </dev/null")
                        .c_str());
    EXPECT_EQ(status, 0) << "minisign could not sign " << file;
    return folder_.read("last.minisig");
}

} // namespace tillgrove::test
