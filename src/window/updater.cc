/*
 * Implements the check and the install. check_update fetches the endpoint's JSON record and parses
 * its version as a semantic version. It returns the offer only when that version is newer than the
 * running one and its url passes the download rule. install_update downloads the archive into the
 * data folder under a random name. On the blocking pool it then verifies the minisign signature
 * and the version word in the trusted comment before extracting into a new version folder. A
 * scoped DownloadFile removes the archive on every exit path.
 */
#include "window/updater.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/minisign.h"
#include "platform/files.h"
#include "platform/program_versions.h"
#include "platform/random.h"
#include "services/unpack.h"

namespace tillgrove::window
{

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace
{

// A parsed semantic version: core holds major, minor and patch, compared as an array in that
// order. pre holds views into the parsed text, so that text must outlive the value.
struct SemVer
{
    std::array<std::uint64_t, 3> core{};
    std::vector<std::string_view> pre; // empty for a release
};

// Only ASCII digits, at least one. Leading zeros and overflow are left to number().
bool is_number(std::string_view id)
{
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view id)
{
    // Leading zeros are not allowed in numeric identifiers.
    if (!is_number(id) || (id.size() > 1 && id[0] == '0'))
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars fails with result_out_of_range above 2^64-1, so "18446744073709551616" gives none
    // rather than a wrapped value.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc() || end != id.data() + id.size())
    {
        return std::nullopt;
    }
    return value;
}

// Always returns at least one part: "" gives one empty part and "1..2" gives "1", "", "2". The
// callers reject such parts through their identifier or number checks.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;)
    {
        auto const at = text.find('.');
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
        {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

bool valid_identifier(std::string_view id)
{
    return !id.empty() && id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                              std::string_view::npos;
}

// Strips build metadata after the first '+', which is checked but discarded. Then it strips the
// pre-release after the first '-' in what remains, and requires exactly three numeric core parts.
// Example: "1.2.3-rc.1+b5" gives core {1,2,3} and pre {"rc","1"}.
std::optional<SemVer> parse_version(std::string_view text)
{
    if (auto const plus = text.find('+'); plus != std::string_view::npos)
    {
        for (auto id : split_dots(text.substr(plus + 1)))
        {
            if (!valid_identifier(id))
            {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    SemVer v;
    if (auto const dash = text.find('-'); dash != std::string_view::npos)
    {
        v.pre = split_dots(text.substr(dash + 1));
        for (auto id : v.pre)
        {
            // Numeric pre-release identifiers obey the core rules, so "01" or an overflowing
            // number is refused, while "0a" passes as alphanumeric.
            if (!valid_identifier(id) || (is_number(id) && !number(id)))
            {
                return std::nullopt;
            }
        }
        text = text.substr(0, dash);
    }
    auto const parts = split_dots(text);
    if (parts.size() != 3)
    {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i)
    {
        auto n = number(parts[i]);
        if (!n)
        {
            return std::nullopt;
        }
        v.core[i] = *n;
    }
    return v;
}

// Below zero, zero or above zero as `a` precedes, equals or follows `b`.
int compare(SemVer const& a, SemVer const& b)
{
    // std::array compares lexicographically, so 1.10.0 follows 1.9.9.
    if (a.core != b.core)
    {
        return a.core < b.core ? -1 : 1;
    }
    // A release follows its pre-releases: with a.pre empty and b.pre not, 1 - 0 = 1.
    if (a.pre.empty() || b.pre.empty())
    {
        return static_cast<int>(a.pre.empty()) - static_cast<int>(b.pre.empty());
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    {
        auto const x = a.pre[i];
        auto const y = b.pre[i];
        if (x == y)
        {
            continue;
        }
        bool const xn = is_number(x);
        bool const yn = is_number(y);
        if (xn && yn)
        {
            // parse_version already validated both, so number() yields a value here. The
            // comparison is numeric, so "10" follows "9".
            return *number(x) < *number(y) ? -1 : 1;
        }
        if (xn != yn)
        {
            // Numeric identifiers precede alphanumeric ones, so "1" comes before "alpha".
            return xn ? -1 : 1;
        }
        // Otherwise plain ASCII order, so "Beta" precedes "alpha".
        return x < y ? -1 : 1;
    }
    // All shared identifiers are equal, so the longer list follows: "alpha" precedes "alpha.1".
    return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// Maps the record's three JSON keys to UpdateOffer members for core::read_record.
std::array<core::Field<UpdateOffer>, 3> const OfferFields{
    core::field("version", &UpdateOffer::version),
    core::field("url", &UpdateOffer::url),
    core::field("signature", &UpdateOffer::signature),
};

// True when the trusted comment holds the word "version:" + version, words parted by spaces or tabs.
bool names_version(std::string_view comment, std::string const& version)
{
    auto const word = "version:" + version;
    std::size_t at = 0;
    // Walks the comment word by word. Consecutive separators or a trailing one give empty words,
    // which never match. Example: "timestamp:1 version:2.0.0" matches version "2.0.0" at the
    // second word but not "2.0.0-rc".
    while (at <= comment.size())
    {
        auto const end = comment.find_first_of(" \t", at);
        if (comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == word)
        {
            return true;
        }
        if (end == std::string_view::npos)
        {
            break;
        }
        at = end + 1;
    }
    return false;
}

// Deletes the download however the install ends.
struct DownloadFile
{
    fs::path path;
    // Removes with an error_code, so a missing file or a failed removal is ignored instead of
    // throwing from the destructor.
    ~DownloadFile()
    {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Checks the downloaded archive and installs its two files as a new version. Blocks.
base::Result<void> verify_and_install(fs::path const& archive,
                                      fs::path const& program,
                                      core::UpdaterSettings const& settings,
                                      UpdateOffer const& offer)
{
    auto key = core::parse_minisign_key(settings.pubkey);
    if (!key)
    {
        return tl::unexpected(key.error());
    }
    // On success this yields the trusted comment. The signature is checked before anything is
    // extracted or moved into place.
    auto comment = core::verify_minisign_file(*key, offer.signature, archive);
    if (!comment)
    {
        return tl::unexpected(comment.error());
    }
    if (!names_version(*comment, offer.version))
    {
        return base::fail(base::ErrorCode::Invalid, "The update's signature is not for version " + offer.version + ".");
    }
    // Handed to install_program_version to populate the new version's folder; any error it returns
    // is passed back as the install's error.
    auto fill = [&](fs::path const& folder) -> base::Result<void>
    {
        if (auto r = services::extract_tar_gz(archive, folder, false); !r)
        {
            return base::fail("The update could not be unpacked: " + r.error());
        }
        for (char const* name : {UpdateProgramName, platform::WindowModuleName})
        {
            std::error_code ec;
            // symlink_status, so a symlink carrying a required name does not count as a regular
            // file.
            if (!fs::is_regular_file(fs::symlink_status(folder / name, ec)))
            {
                return base::fail(base::ErrorCode::Invalid, std::string("The update holds no ") + name + ".");
            }
        }
        // The new program takes the name the installed one has.
        if (program.filename() != UpdateProgramName)
        {
            std::error_code ec;
            fs::rename(folder / UpdateProgramName, folder / program.filename(), ec);
            if (ec)
            {
                return base::fail(ec.message());
            }
        }
        return {};
    };
    auto installed = platform::install_program_version(program, offer.version, fill);
    if (!installed)
    {
        return tl::unexpected(installed.error());
    }
    return {};
}

} // namespace

// If either text fails to parse, the result is none rather than false.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current)
{
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b)
    {
        return std::nullopt;
    }
    return compare(*a, *b) > 0;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<std::optional<UpdateOffer>>> check_update(core::UpdaterSettings const& settings)
{
    using Answer = base::Result<std::optional<UpdateOffer>>;
    // The whole check request is bounded by UpdateCheckLimit, 30 seconds.
    auto client = core::make_http_client(core::HttpClientOptions{UpdateCheckLimit});
    if (!client)
    {
        co_return Answer(tl::unexpected(client.error()));
    }
    core::HttpRequest request;
    request.url = settings.endpoint;
    request.headers.emplace_back("Accept", "application/json");
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer)
    {
        co_return base::fail(base::ErrorCode::Unavailable, answer.error().message);
    }
    // 204 is the endpoint's "no update" answer and is returned before any body handling.
    if (answer->status == 204)
    {
        co_return Answer(std::nullopt);
    }
    if (answer->status != 200)
    {
        co_return base::fail(base::ErrorCode::Unavailable,
                             "The update server answered with status " + std::to_string(answer->status) + ".");
    }
    // A body that did not arrive in full is refused even with status 200.
    if (answer->body_error)
    {
        co_return base::fail(base::ErrorCode::Unavailable, "The update server's answer was cut off.");
    }
    // Parsing and shape checking are chained, so the text of either failure ends up in
    // record.error().
    auto record = core::parse_json(answer->body)
                      .and_then(
                          [](nlohmann::json const& json)
                          {
                              return core::read_record<UpdateOffer>(
                                  json, core::RecordShape{"struct Update", core::ArrayForm::None}, OfferFields);
                          });
    if (!record)
    {
        co_return base::fail(base::ErrorCode::Invalid,
                             "The update server's answer is not an update record (" + record.error() + ").");
    }
    // The version and url are validated before the newer test, so a malformed or non-https offer
    // is an error even when it is not newer.
    auto newer = is_newer_version(record->version, settings.current_version);
    if (!newer)
    {
        co_return base::fail(base::ErrorCode::Invalid,
                             "The update server offered \"" + record->version + "\", which is not a version number.");
    }
    if (!core::is_download_url_allowed(record->url))
    {
        co_return base::fail(base::ErrorCode::Invalid, "The update's address is not an https address.");
    }
    if (!*newer)
    {
        co_return Answer(std::nullopt);
    }
    co_return Answer(std::move(*record));
}

net::awaitable<base::Result<void>>
install_update(App& app, core::UpdaterSettings const& settings, UpdateOffer const& offer)
{
    auto program = app.program_path();
    if (!program)
    {
        co_return tl::unexpected(program.error());
    }
    // The data root must exist before the download file is written into it.
    if (auto r = platform::create_private_dirs(app.data.root); !r)
    {
        co_return tl::unexpected(r.error());
    }
    auto client = core::make_http_client(core::HttpClientOptions{UpdateDownloadLimit});
    if (!client)
    {
        co_return tl::unexpected(client.error());
    }
    // A random name keeps this download apart from others in the folder. DownloadFile deletes it
    // on every return from here on.
    DownloadFile download{app.data.root /
                          (core::UpdateDownloadPrefix + platform::random_hex(8) + core::DownloadSuffix)};
    core::HttpRequest request;
    request.url = offer.url;
    // The response body is written to download.path.
    request.body_file = download.path;
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer)
    {
        co_return base::fail(base::ErrorCode::Unavailable, answer.error().message);
    }
    if (answer->status != 200)
    {
        co_return base::fail(base::ErrorCode::Unavailable,
                             "The update download answered with status " + std::to_string(answer->status) + ".");
    }
    if (answer->body_error)
    {
        co_return base::fail(base::ErrorCode::Unavailable, "The update download was cut off: " + *answer->body_error);
    }
    // Only references in the call: GCC 12 mishandles class objects moved into coroutine frames.
    auto install = [&]
    {
        return verify_and_install(download.path, *program, settings, offer);
    };
    // verify_and_install blocks, so it runs on the blocking pool. The lambda's references stay
    // valid because this frame waits for its result.
    co_return co_await core::run_blocking(app.blocking.get_executor(), std::move(install));
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
