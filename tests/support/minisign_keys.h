#pragma once

#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace tillgrove::test
{

// A minisign key pair made with Debian's minisign in a folder of its own, without a password.
class MinisignKeys
{
  public:
    MinisignKeys();

    // The public key as the updater's settings hold it: standard base64 of the key file.
    [[nodiscard]] std::string public_key_setting() const;

    // Signs `file` with minisign and gives the signature file's text: pre-hashed ("ED") unless
    // `legacy`, with the given trusted comment.
    [[nodiscard]] std::string
    sign(std::filesystem::path const& file, std::string const& trusted_comment, bool legacy = false) const;

  private:
    Sandbox folder_;
};

} // namespace tillgrove::test
