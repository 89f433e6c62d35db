#pragma once

// The SHA-256 digests that the publishers of the manifest's downloads publish beside them: the
// SHASUMS256.txt list in each release folder of the Node.js distribution server, and the release
// records of the code-hosting service's REST API, which give every asset of a release with its
// digest. The installer reads one when the manifest holds no pinned digest for a download.
//
// A digest is only ever read from the publisher of the download's own address: the list or record
// address is built from the publisher's base, and a redirect away from it is never followed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tillgrove::services
{

// Where the publishers serve their downloads and digests; each base ends with "/".
struct DigestPublishers
{
    // The Node.js distribution server: downloads at <version>/<file>, the list at <version>/SHASUMS256.txt.
    std::string node_dist = "https://nodejs.org/dist/";
    // The code-hosting service's release downloads: <owner>/<repo>/releases/download/<tag>/<asset>.
    std::string releases = "https://github.com/";
    // Its REST API: the release record at repos/<owner>/<repo>/releases/tags/<tag>.
    std::string releases_api = "https://api.github.com/";
};

// The publishers' addresses. Builds that carry tests (TG_PUBLISHERS_OVERRIDE) take each base from
// TILLGROVE_NODE_DIST, TILLGROVE_RELEASES and TILLGROVE_RELEASES_API when set, so tests can serve them
// on loopback; other builds always use the built-in ones.
[[nodiscard]] DigestPublishers digest_publishers();

enum class DigestFormat
{
    ChecksumList,  // lines "<64 hex>  <file name>"
    ReleaseRecord, // JSON: "assets": [{"name": ..., "digest": "sha256:<64 hex>"}, ...]
};

// Where one download's digest is published, and the name the download has there.
struct DigestSource
{
    DigestFormat format = DigestFormat::ChecksumList;
    std::string url;
    std::string name;

    bool operator==(DigestSource const&) const = default;
};

// The source for a download address, or none when no publisher serves it: an address outside the
// bases, one of another shape, or one with a query, a fragment, a percent escape, a blank or an empty,
// "." or ".." path segment (the names are compared exactly, never decoded).
[[nodiscard]] std::optional<DigestSource> digest_source(std::string_view download_url,
                                                        DigestPublishers const& publishers);

// The digest of `name` in a checksum list: the one line "<64 hex digits><two spaces><name>" (a line
// may end with CR LF). None when no line names the file, when two do, or when its line has another
// form; lines for other files are not looked at.
[[nodiscard]] std::optional<std::string> digest_in_list(std::string_view list, std::string_view name);

// The digest of the asset `name` in a release record: the 64 hex digits of its "digest" member
// "sha256:<64 hex>". None when the record is not a JSON object with an "assets" array, when no asset
// or more than one has the name, or when its digest is missing, null or of another form.
[[nodiscard]] std::optional<std::string> digest_in_release(std::string_view record, std::string_view name);

// How long one look-up may take, from connecting to the end of the list or record.
inline constexpr std::chrono::seconds DigestLookupLimit{30};

enum class DigestLookupError
{
    Unreachable, // the list or record could not be fetched: no answer, a status outside 2xx, a cut body
    NoDigest,    // no publisher for the address, or what it published holds no usable digest
};

// Reads the digest that the download's publisher publishes for it, over an HTTP client (libcurl) made
// for this one look-up and closed after it: the system's proxy, https only except to loopback, the limit
// above, the body bounded by DigestListLimit, no redirect followed. Gives the 64 hex digits as published.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, DigestLookupError>>
published_digest(std::string const& download_url,
                 DigestPublishers const& publishers,
                 std::chrono::milliseconds limit = DigestLookupLimit);

} // namespace tillgrove::services
