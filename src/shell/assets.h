#pragma once

// The web interface's files, built into the program, and the lookup that serves a page request from
// them. Pure logic: no window system here.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::shell
{

// One embedded file: its key ("/" + its path inside the interface folder) and its stored bytes,
// Brotli-compressed when `compressed`.
struct AssetFile
{
    std::string_view key;
    unsigned char const* data = nullptr;
    std::size_t size = 0;
    bool compressed = false;
};

// Every embedded file in key order, and the script hashes ("'sha256-<base64>'") of the scripts.
struct AssetTable
{
    std::span<AssetFile const> files;
    std::span<std::string_view const> script_hashes;
};

// The file answered for a request and its content type.
struct ResolvedAsset
{
    AssetFile const* file = nullptr;
    std::string_view content_type;
};

// Percent-decodes `path`; a '%' that is not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view path);

// The content type for a key, by its extension.
[[nodiscard]] std::string_view content_type_of(std::string_view key);

// Finds the file for a request path as it arrives (still percent-encoded): decoded, one trailing
// and one leading "/" dropped, empty as "index.html"; then the key, the key + ".html", the key +
// "/index.html" and finally "/index.html". Nothing when even "/index.html" is missing.
[[nodiscard]] std::optional<ResolvedAsset> resolve_asset(AssetTable const& table, std::string_view raw_path);

// The file's bytes as they were in the interface folder. A damaged stored file gives an error.
[[nodiscard]] base::Result<std::string> asset_bytes(AssetFile const& file);

} // namespace tillgrove::shell
