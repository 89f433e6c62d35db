#pragma once

// Digests and encodings shared by the roles (OpenSSL libcrypto underneath).

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::core
{

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of a file's contents, read in blocks. The error is the system's
// text for a file that can't be read.
[[nodiscard]] base::Result<std::string> sha256_file_hex(std::filesystem::path const& file);

// Raw SHA-1 of the bytes (the WebSocket handshake needs it).
[[nodiscard]] std::array<std::byte, 20> sha1(std::string_view bytes);

// Lower-case hexadecimal form of the bytes.
[[nodiscard]] std::string hex(std::span<std::byte const> bytes);

// Standard base64 with padding (RFC 4648 section 4).
[[nodiscard]] std::string base64(std::span<std::byte const> bytes);

// True when the texts are equal, in a time that says nothing about where they differ (their sizes
// aside): for comparing secrets.
[[nodiscard]] bool equal_in_constant_time(std::string_view a, std::string_view b);

// URL-safe base64 without padding (RFC 4648 section 5): A-Z a-z 0-9 '-' '_'.
[[nodiscard]] std::string base64url(std::span<std::byte const> bytes);

} // namespace tillgrove::core
