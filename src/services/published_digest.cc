/*
 * Finds the SHA-256 digest that a download's publisher lists beside it, fetches that list or
 * release record, and picks out the one digest for the file. digest_source splits the address
 * below a publisher base into plain segments and builds the list or record address from that same
 * base. published_digest fetches it once, with no redirect followed, then hands the body to
 * digest_in_list or digest_in_release according to the source's format. Each parser gives a digest
 * only when exactly one entry names the file and that entry has the exact expected form.
 */
#include "services/published_digest.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "core/app_info.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/json.h"
#include "platform/system.h"

namespace tillgrove::services
{

namespace net = boost::asio;

namespace
{

// A SHA-256 digest written in hex: 32 bytes, two digits each.
constexpr std::size_t DigestLength = 64;

bool is_hex_digest(std::string_view text)
{
    return text.size() == DigestLength && base::all_hex_digits(text);
}

// A path segment that names the same thing to every reader: no escapes to decode, nothing that ends
// or climbs the path.
bool is_plain_segment(std::string_view segment)
{
    if (segment.empty() || segment == "." || segment == "..")
    {
        return false;
    }
    return std::ranges::all_of(segment,
                               [](char c)
                               {
                                   auto const u = static_cast<unsigned char>(c);
                                   // Printable ASCII without space; '/', '?', '#', '%' and '\\'
                                   // are refused, so a segment can hold no query, fragment, escape
                                   // or second separator.
                                   return u > 0x20 && u < 0x7F &&
                                          std::string_view("/?#%\\").find(c) == std::string_view::npos;
                               });
}

// The path below `base` split at "/", when the address starts with it and every segment is plain.
std::optional<std::vector<std::string_view>> segments_below(std::string_view url, std::string_view base)
{
    // An empty base would be a prefix of every address, so it matches nothing.
    if (base.empty() || !url.starts_with(base))
    {
        return std::nullopt;
    }
    std::vector<std::string_view> out;
    auto rest = url.substr(base.size());
    for (;;)
    {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (!is_plain_segment(segment))
        {
            return std::nullopt;
        }
        out.push_back(segment);
        if (slash == std::string_view::npos)
        {
            return out;
        }
        rest.remove_prefix(slash + 1);
    }
}

std::string with_slash(std::string base)
{
    // An empty base stays empty, so segments_below still refuses it.
    if (!base.empty() && !base.ends_with('/'))
    {
        base += '/';
    }
    return base;
}

#ifdef TG_PUBLISHERS_OVERRIDE
void take_base(char const* variable, std::string& base)
{
    // A variable that is unset or empty keeps the built-in base.
    if (auto given = platform::environment_variable(variable); given && !given->empty())
    {
        base = with_slash(std::move(*given));
    }
}
#endif

} // namespace

DigestPublishers digest_publishers()
{
    DigestPublishers publishers;
#ifdef TG_PUBLISHERS_OVERRIDE
    take_base("TILLGROVE_NODE_DIST", publishers.node_dist);
    take_base("TILLGROVE_RELEASES", publishers.releases);
    take_base("TILLGROVE_RELEASES_API", publishers.releases_api);
#endif
    return publishers;
}

std::optional<DigestSource> digest_source(std::string_view download_url, DigestPublishers const& publishers)
{
    // Normalised here as well, so a base given without its final "/" still matches and joins
    // cleanly.
    auto const node_dist = with_slash(publishers.node_dist);
    if (auto path = segments_below(download_url, node_dist); path && path->size() == 2)
    {
        auto const& p = *path;
        return DigestSource{
            DigestFormat::ChecksumList, node_dist + std::string(p[0]) + "/SHASUMS256.txt", std::string(p[1])};
    }
    // <owner>/<repo>/releases/download/<tag>/<asset>
    if (auto path = segments_below(download_url, with_slash(publishers.releases));
        path && path->size() == 6 && (*path)[2] == "releases" && (*path)[3] == "download")
    {
        auto const& p = *path;
        // For owner/repo/releases/download/v1/app.zip this is releases_api +
        // "repos/owner/repo/releases/tags/v1", and the asset name is "app.zip".
        return DigestSource{DigestFormat::ReleaseRecord,
                            with_slash(publishers.releases_api) + "repos/" + std::string(p[0]) + "/" +
                                std::string(p[1]) + "/releases/tags/" + std::string(p[4]),
                            std::string(p[5])};
    }
    return std::nullopt;
}

std::optional<std::string> digest_in_list(std::string_view list, std::string_view name)
{
    std::optional<std::string> found;
    int lines_for_name = 0;
    while (!list.empty())
    {
        auto const end = list.find('\n');
        auto line = list.substr(0, end);
        // A last line with no newline is still read, and the loop then ends.
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        // A line names the file when its text after the digest field and its separators is the name;
        // only then does its form matter.
        auto const space = line.find(' ');
        if (space == std::string_view::npos)
        {
            continue;
        }
        auto const after = line.substr(space);
        // Skips the separator run of spaces and '*' to reach the file name.
        auto const named_at = after.find_first_not_of(" *");
        if (named_at == std::string_view::npos || after.substr(named_at) != name)
        {
            continue;
        }
        ++lines_for_name;
        auto const digest = line.substr(0, space);
        // Only exactly two spaces and a valid digest count; "<hex> *name" names the file but
        // leaves nothing found.
        if (after.substr(0, named_at) == "  " && is_hex_digest(digest))
        {
            found = std::string(digest);
        }
        else
        {
            found.reset();
        }
    }
    // No line and several lines both give none, even when every duplicate carries a valid digest.
    if (lines_for_name != 1)
    {
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> digest_in_release(std::string_view record, std::string_view name)
{
    auto parsed = core::parse_json(record);
    if (!parsed || !parsed->is_object())
    {
        return std::nullopt;
    }
    auto const assets = parsed->find("assets");
    if (assets == parsed->end() || !assets->is_array())
    {
        return std::nullopt;
    }
    nlohmann::json const* match = nullptr;
    for (auto const& asset : *assets)
    {
        if (!asset.is_object())
        {
            continue;
        }
        auto const asset_name = asset.find("name");
        if (asset_name == asset.end() || !asset_name->is_string() || asset_name->get_ref<std::string const&>() != name)
        {
            continue;
        }
        if (match != nullptr)
        {
            // Two assets with the same name make the record ambiguous.
            return std::nullopt;
        }
        match = &asset;
    }
    if (match == nullptr)
    {
        return std::nullopt;
    }
    auto const digest = match->find("digest");
    if (digest == match->end() || !digest->is_string())
    {
        return std::nullopt;
    }
    std::string_view text = digest->get_ref<std::string const&>();
    // 7 is the length of "sha256:"; the digest after it must be exactly 64 hex digits.
    if (!text.starts_with("sha256:") || !is_hex_digest(text.substr(7)))
    {
        return std::nullopt;
    }
    return std::string(text.substr(7));
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<std::string, DigestLookupError>>
published_digest(std::string const& download_url, DigestPublishers const& publishers, std::chrono::milliseconds limit)
{
    auto const source = digest_source(download_url, publishers);
    if (!source)
    {
        co_return tl::unexpected(DigestLookupError::NoDigest);
    }
    // The built address goes through the same address check as downloads; one it refuses is
    // reported as unreachable.
    if (!core::is_download_url_allowed(source->url))
    {
        co_return tl::unexpected(DigestLookupError::Unreachable);
    }
    auto client = core::make_http_client(core::HttpClientOptions{limit});
    if (!client)
    {
        co_return tl::unexpected(DigestLookupError::Unreachable);
    }
    core::HttpRequest request;
    request.url = source->url;
    request.body_limit = core::DigestListLimit;
    // A redirect could lead away from the publisher's base, so the digest must come from the built
    // address itself.
    request.follow_redirects = false;
    // The REST API refuses requests without a user agent.
    request.headers.emplace_back("user-agent", std::string("Tillgrove/") + core::AppVersion);
    if (source->format == DigestFormat::ReleaseRecord)
    {
        request.headers.emplace_back("accept", "application/vnd.github+json");
    }
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer)
    {
        // A body over DigestListLimit is taken as holding no usable digest rather than as a
        // failure to reach the publisher.
        if (answer.error().kind == core::HttpErrorKind::TooLarge)
        {
            co_return tl::unexpected(DigestLookupError::NoDigest);
        }
        co_return tl::unexpected(DigestLookupError::Unreachable);
    }
    // A cut or failed body counts as unreachable, as any non-2xx status does.
    if (answer->status < 200 || answer->status > 299 || answer->body_error)
    {
        co_return tl::unexpected(DigestLookupError::Unreachable);
    }
    // The source's format decides which parser reads the body.
    auto digest = source->format == DigestFormat::ChecksumList ? digest_in_list(answer->body, source->name)
                                                               : digest_in_release(answer->body, source->name);
    if (!digest)
    {
        co_return tl::unexpected(DigestLookupError::NoDigest);
    }
    co_return std::move(*digest);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::services
