#include "services/installer.h"

#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "core/async.h"
#include "core/crypto.h"
#include "core/data_dir.h"
#include "core/http_client.h"
#include "core/utf8.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tillgrove::services
{

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace
{

using InstallResult = base::Result<void, InstallError>;

tl::unexpected<InstallError> install_error(InstallError::Kind kind, std::string detail)
{
    return tl::unexpected(InstallError{kind, std::move(detail)});
}

// Waits for the data folder's install lock. Polling keeps every waiter off the blocking pool, which
// the install that holds the lock needs for its own work. An error names the lock file (or the data
// folder) before the system's text.
net::awaitable<base::Result<platform::FileLock>> take_install_lock(core::DataDir const& data)
{
    std::error_code ec;
    fs::create_directories(data.root, ec);
    if (ec)
    {
        co_return base::fail(data.root.string() + ": " + ec.message());
    }
    auto const path = data.root / core::InstallLockFile;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;)
    {
        auto lock = platform::FileLock::try_acquire(path);
        if (!lock)
        {
            co_return base::fail(path.string() + ": " + lock.error().message);
        }
        if (*lock)
        {
            co_return std::move(**lock);
        }
        timer.expires_after(std::chrono::milliseconds(100));
        auto [wait_error] = co_await timer.async_wait(core::use_nothrow);
        if (wait_error)
        {
            co_return base::fail(path.string() + ": " + wait_error.message());
        }
    }
}

fs::path with_suffix(fs::path const& path, char const* suffix)
{
    return fs::path(path).concat(suffix);
}

// Unpacks beside the old folder and swaps the new one in, so the old part keeps working until the
// new one is complete. `file` is the part's program inside the target folder. Plain renames move the
// folders: the old one is kept aside under its own name until the new one is in, so a failed swap can
// put it back, which the platform's file replacement (one rename over the target) can't do.
UnpackResult replace_folder(ArchiveKind kind,
                            fs::path const& archive,
                            fs::path const& target,
                            fs::path const& file,
                            bool drop_first,
                            std::uint64_t limit)
{
    auto const staging = with_suffix(target, core::NewFolderSuffix);
    auto const old = with_suffix(target, core::OldFolderSuffix);
    std::error_code ec;
    fs::remove_all(staging, ec);
    auto unpacked = unpack_part(kind, archive, staging, staging / file.lexically_relative(target), drop_first, limit);
    if (!unpacked)
    {
        fs::remove_all(staging, ec);
        return unpacked;
    }
    // An archive without entries still installs an (empty) part.
    fs::create_directories(staging, ec);
    fs::remove_all(old, ec);
    fs::rename(target, old, ec);
    bool const had_old = !ec;
    if (ec && ec != std::errc::no_such_file_or_directory)
    {
        fs::remove_all(staging, ec);
        return tl::unexpected(ec.message());
    }
    fs::rename(staging, target, ec);
    if (ec)
    {
        auto const text = ec.message();
        std::error_code ignored;
        if (had_old)
        {
            fs::rename(old, target, ignored);
        }
        fs::remove_all(staging, ignored);
        return tl::unexpected(text);
    }
    // A leftover old copy is only space; the next install removes it.
    fs::remove_all(old, ec);
    return {};
}

struct Texts
{
    char const* part;
    char const* label;
    char const* before;
    char const* after;
};

constexpr Texts NodeTexts{"node", "Node", "Downloading Node", "Node ready"};
constexpr Texts ConnectorTexts{"connector", "connector", "Downloading the connector", "Connector ready"};
constexpr Texts GitTexts{"git", "Git for Windows", "Downloading Git for Windows", "Git for Windows ready"};

bool is_current(InstalledVersions const& versions, char const* part, std::string const& wanted)
{
    auto it = versions.find(part);
    return it != versions.end() && it->second == wanted;
}

} // namespace

std::string InstallError::message() const
{
    switch (kind)
    {
    case Kind::Damaged:
        return "The " + detail + " download was damaged or changed. Try again.";
    case Kind::DownloadFailed:
        return "Couldn't download " + detail + ". Check your internet connection and try again.";
    case Kind::UnpackFailed:
        return "Couldn't unpack " + detail + ".";
    case Kind::LockFailed:
        return "Couldn't take the install lock " + detail + ".";
    case Kind::EngineFailed:
        break;
    }
    return "Couldn't install the engine: " + detail;
}

fs::path npm_cli_path(core::DataDir const& data)
{
    return data.root / core::RuntimeFolder / "node" /
           (data.windows ? "node_modules/npm/bin/npm-cli.js" : "lib/node_modules/npm/bin/npm-cli.js");
}

platform::ProcessSpec npm_command(core::DataDir const& data, std::vector<std::string> args)
{
    auto const current = platform::environment_variable("PATH");
    platform::ProcessSpec spec;
    spec.program = node_path(data);
    spec.args = {npm_cli_path(data).string()};
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    spec.env = {{"PATH",
                 npm_path_list(node_path(data).parent_path(),
                               current ? std::optional<std::string_view>(*current) : std::nullopt,
                               data.windows)}};
    // Its own group, so a run that is ended takes the programs npm started with it.
    spec.own_group = true;
    return spec;
}

std::string npm_path_list(fs::path const& node_folder, std::optional<std::string_view> current, bool windows)
{
    if (!windows)
    {
        auto out = node_folder.string();
        if (current && !current->empty())
        {
            out += ':';
            out += *current;
        }
        return out;
    }
    std::vector<std::string> entries{node_folder.string()};
    if (current && !current->empty())
    {
        std::string entry;
        bool quoted = false;
        for (char c : *current)
        {
            if (c == '"')
            {
                quoted = !quoted;
            }
            else if (c == ';' && !quoted)
            {
                entries.push_back(std::move(entry));
                entry.clear();
            }
            else
            {
                entry.push_back(c);
            }
        }
        entries.push_back(std::move(entry));
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        if (i > 0)
        {
            out += ';';
        }
        out += entries[i].find(';') != std::string::npos ? '"' + entries[i] + '"' : entries[i];
    }
    return out;
}

std::string error_tail(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    std::size_t const first = lines.size() > ErrorTailLines ? lines.size() - ErrorTailLines : 0;
    std::string out;
    auto const keep = [&out](std::string_view line)
    {
        if (!out.empty())
        {
            out += '\n';
        }
        out += line;
    };
    // npm names its error (ERESOLVE, EAI_AGAIN...) on the first lines of a long report, which the last
    // lines alone would drop.
    for (std::size_t i = 0; i < first; ++i)
    {
        if (lines[i].starts_with("npm error code ") || lines[i].starts_with("npm ERR! code "))
        {
            keep(lines[i]);
        }
    }
    for (std::size_t i = first; i < lines.size(); ++i)
    {
        keep(lines[i]);
    }
    return out;
}

bool digest_matches(std::string_view actual, std::string_view expected)
{
    return base::ascii_iequal(actual, expected);
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<void, InstallError>>
download_part(Download const& download, std::string const& label, fs::path const& file, InstallOptions const& options)
{
    using Kind = InstallError::Kind;
    auto expected = download.sha256;
    if (expected == UnpinnedDigest)
    {
        // Nothing unverifiable is fetched: without a digest from the download's own publisher it
        // can't be trusted.
        auto published = co_await published_digest(download.url, options.publishers);
        if (!published)
        {
            auto const kind =
                published.error() == DigestLookupError::Unreachable ? Kind::DownloadFailed : Kind::Damaged;
            co_return install_error(kind, label);
        }
        expected = std::move(*published);
    }
    if (!core::is_download_url_allowed(download.url))
    {
        co_return install_error(Kind::DownloadFailed, label);
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec)
    {
        co_return install_error(Kind::DownloadFailed, label);
    }
    auto client =
        core::make_http_client({std::chrono::duration_cast<std::chrono::milliseconds>(options.download_limit)});
    if (!client)
    {
        co_return install_error(Kind::DownloadFailed, label);
    }
    core::HttpRequest request;
    request.url = download.url;
    request.body_file = file;
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error)
    {
        co_return install_error(Kind::DownloadFailed, label);
    }
    // Every call below gets named values: GCC 12 destroys a temporary passed into a co_await twice.
    auto hash = [file]
    {
        return core::sha256_file_hex(file);
    };
    auto digest = co_await core::run_blocking(options.blocking, std::move(hash));
    if (!digest)
    {
        co_return install_error(Kind::DownloadFailed, label);
    }
    if (!digest_matches(*digest, expected))
    {
        co_return install_error(Kind::Damaged, label);
    }
    co_return base::Result<void, InstallError>{};
}

namespace
{

// One archive part and where it goes: `file` is its program, `replace` swaps a whole folder in.
struct ArchivePart
{
    Texts texts;
    Download const* download;
    fs::path folder;
    fs::path file;
    fs::path archive;
    bool drop_first;
    bool replace;
    // Whether "ready" is reported for a part that was already current.
    bool ready_when_current;
};

// Where an archive part goes in the data folder: its folder, its program there, the download beside it,
// and whether the whole folder is swapped in (the unpacked new folder and the old one then stand
// beside it while the install works).
struct PartPlace
{
    fs::path folder;
    fs::path file;
    fs::path archive;
    bool replace;
};

struct PartPlaces
{
    PartPlace node;
    PartPlace connector;
    PartPlace git;
};

PartPlaces part_places(core::DataDir const& data)
{
    auto const node = data.root / core::RuntimeFolder / "node";
    auto const connector = connector_path(data);
    auto const git = data.root / core::GitFolder;
    return {
        {node, node_path(data), with_suffix(node, core::DownloadSuffix), true},
        {connector.parent_path(), connector, with_suffix(connector, core::DownloadSuffix), false},
        {git, git_path(data), with_suffix(git, core::DownloadSuffix), true},
    };
}

ArchivePart archive_part(Texts texts, Download const& download, PartPlace const& place, bool drop_first, bool ready)
{
    return {.texts = texts,
            .download = &download,
            .folder = place.folder,
            .file = place.file,
            .archive = place.archive,
            .drop_first = drop_first,
            .replace = place.replace,
            .ready_when_current = ready};
}

// The archive parts in install order: Node, the connector, and Git where the manifest has it.
std::vector<ArchivePart> archive_parts(core::DataDir const& data, Parts const& parts)
{
    auto const places = part_places(data);
    std::vector<ArchivePart> out{
        archive_part(NodeTexts, parts.node, places.node, true, true),
        archive_part(ConnectorTexts, parts.connector, places.connector, false, true),
    };
    if (parts.git)
    {
        out.push_back(archive_part(GitTexts, *parts.git, places.git, false, false));
    }
    return out;
}

// Downloads, checks and unpacks one archive part.
net::awaitable<InstallResult>
install_download(ArchivePart part, InstallProgressSink const& sink, InstallOptions const& options)
{
    sink(InstallProgress{part.texts.part, part.texts.before});
    std::string const label = part.texts.label;
    auto downloaded = co_await download_part(*part.download, label, part.archive, options);
    if (downloaded)
    {
        auto unpack = [part, kind = archive_kind(*part.download), limit = options.unpack_limit]
        {
            return part.replace ? replace_folder(kind, part.archive, part.folder, part.file, part.drop_first, limit)
                                : unpack_part(kind, part.archive, part.folder, part.file, part.drop_first, limit);
        };
        auto unpacked = co_await core::run_blocking(options.blocking, std::move(unpack));
        if (!unpacked)
        {
            downloaded = install_error(InstallError::Kind::UnpackFailed, unpacked.error());
        }
    }
    std::error_code ec;
    // A download left behind is only space; the next install writes over it.
    fs::remove(part.archive, ec);
    co_return downloaded;
}

// Installs the engine and the viewer into the engine folder with npm.
net::awaitable<InstallResult>
install_engine_packages(core::DataDir const& data, Parts const& parts, InstallOptions const& options)
{
    using Kind = InstallError::Kind;
    auto const engine = data.root / core::EngineFolder;
    std::error_code ec;
    fs::create_directories(engine, ec);
    if (ec)
    {
        co_return install_error(Kind::EngineFailed, ec.message());
    }
    auto const spec = npm_command(data,
                                  {"install",
                                   "--prefix",
                                   engine.string(),
                                   "--omit=dev",
                                   "--no-audit",
                                   "--no-fund",
                                   "--loglevel=error",
                                   parts.engine.name + "@" + parts.engine.version,
                                   parts.viewer.name + "@" + parts.viewer.version});
    auto npm = [spec]
    {
        return platform::run_captured(spec);
    };
    auto run = co_await core::run_blocking(options.blocking, std::move(npm));
    if (!run)
    {
        co_return install_error(Kind::EngineFailed, run.error().message);
    }
    if (run->status.exit_code() != 0)
    {
        co_return install_error(Kind::EngineFailed, error_tail(core::lossy_utf8(run->err)));
    }
    co_return InstallResult{};
}

} // namespace

std::vector<fs::path> install_leftovers(core::DataDir const& data)
{
    std::vector<fs::path> found;
    auto const places = part_places(data);
    for (auto const* place : {&places.node, &places.connector, &places.git})
    {
        found.push_back(place->archive.lexically_relative(data.root));
        if (place->replace)
        {
            found.push_back(with_suffix(place->folder, core::NewFolderSuffix).lexically_relative(data.root));
            found.push_back(with_suffix(place->folder, core::OldFolderSuffix).lexically_relative(data.root));
        }
    }
    return found;
}

net::awaitable<base::Result<InstalledVersions, InstallError>> install_parts(core::DataDir const& data,
                                                                            Parts const& parts,
                                                                            InstallProgressSink const& sink,
                                                                            InstallOptions const& options)
{
    auto lock = co_await take_install_lock(data);
    if (!lock)
    {
        co_return install_error(InstallError::Kind::LockFailed, lock.error().message);
    }
    auto const versions = co_await core::run_blocking(options.blocking, [&data] { return installed_versions(data); });

    auto const archives = archive_parts(data, parts);
    for (auto const& part : archives)
    {
        bool const current = is_current(versions, part.texts.part, part.download->version);
        if (!current)
        {
            auto installed = co_await install_download(part, sink, options);
            if (!installed)
            {
                co_return tl::unexpected(installed.error());
            }
        }
        if (!current || part.ready_when_current)
        {
            sink(InstallProgress{part.texts.part, part.texts.after});
        }
    }

    if (!is_current(versions, "engine", parts.engine.version) || !is_current(versions, "viewer", parts.viewer.version))
    {
        sink(InstallProgress{"engine", "Installing the engine"});
        auto installed = co_await install_engine_packages(data, parts, options);
        if (!installed)
        {
            co_return tl::unexpected(installed.error());
        }
    }
    sink(InstallProgress{"engine", "Engine ready"});

    co_return co_await core::run_blocking(options.blocking, [&data] { return installed_versions(data); });
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::services
