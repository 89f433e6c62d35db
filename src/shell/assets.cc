#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "base/text.h"

namespace tillgrove::shell
{

namespace
{

AssetFile const* find(AssetTable const& table, std::string_view key)
{
    auto it = std::lower_bound(
        table.files.begin(), table.files.end(), key, [](AssetFile const& f, std::string_view k) { return f.key < k; });
    if (it == table.files.end() || it->key != key)
    {
        return nullptr;
    }
    return &*it;
}

} // namespace

std::string percent_decode(std::string_view path)
{
    return base::percent_decode(path);
}

std::string_view content_type_of(std::string_view key)
{
    struct Row
    {
        std::string_view extension;
        std::string_view type;
    };
    // Module scripts are refused without a script type.
    static constexpr Row rows[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
    };
    for (auto const& row : rows)
    {
        if (key.ends_with(row.extension))
        {
            return row.type;
        }
    }
    return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_asset(AssetTable const& table, std::string_view raw_path)
{
    std::string path = percent_decode(raw_path);
    if (path.ends_with('/'))
    {
        path.pop_back();
    }
    if (path.starts_with('/'))
    {
        path.erase(0, 1);
    }
    if (path.empty())
    {
        path = "index.html";
    }
    std::string const key = "/" + path;
    for (auto const& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    {
        if (auto const* file = find(table, candidate))
        {
            return ResolvedAsset{file, content_type_of(file->key)};
        }
    }
    return std::nullopt;
}

base::Result<std::string> asset_bytes(AssetFile const& file)
{
    if (!file.compressed)
    {
        return std::string(reinterpret_cast<char const*>(file.data), file.size);
    }
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
    {
        return base::fail("Out of memory while unpacking " + std::string(file.key) + ".");
    }
    std::string out;
    std::size_t available_in = file.size;
    uint8_t const* next_in = file.data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buffer[64 * 1024];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
    {
        std::size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    {
        return base::fail("The embedded file " + std::string(file.key) + " is damaged.");
    }
    return out;
}

} // namespace tillgrove::shell
