#pragma once

// The parts installer: brings Node.js, the connector, Git (where the manifest has it) and the engine
// and viewer packages to the manifest's versions, passing over what is already current.
//
// A download goes to a file beside its part, is checked against the manifest's SHA-256 (or, where the
// manifest pins none, the one its publisher publishes) before anything is unpacked or replaced, and is
// deleted afterwards. A folder part is unpacked beside the
// old one and swapped in by renames, so a failed install leaves the old part working. One install
// runs at a time per data folder, across threads and processes (a lock file in the data folder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/data_dir.h"
#include "platform/process.h"
#include "services/parts.h"
#include "services/published_digest.h"
#include "services/unpack.h"

namespace tillgrove::services
{

// One progress report: part is "node", "connector", "git" or "engine" (which covers the viewer).
struct InstallProgress
{
    std::string part;
    std::string message;

    bool operator==(InstallProgress const&) const = default;
};

// Called synchronously, in order, from the installing task; what it does is not the installer's
// concern.
using InstallProgressSink = std::function<void(InstallProgress const&)>;

struct InstallError
{
    enum class Kind
    {
        Damaged,        // detail: the part's label
        DownloadFailed, // detail: the part's label
        UnpackFailed,   // detail: what the unpacker said
        EngineFailed,   // detail: npm's last lines, or the system's text
        LockFailed,     // detail: the data folder's install lock (or the folder), a colon and the system's text
    };
    Kind kind = Kind::DownloadFailed;
    std::string detail;

    // The sentence shown to the user.
    [[nodiscard]] std::string message() const;
};

struct InstallOptions
{
    // Where the blocking steps run: version probes, digests, unpacking, folder swaps and npm.
    boost::asio::any_io_executor blocking;
    // Whole-request limit of each download.
    std::chrono::seconds download_limit{600};
    // What one archive may unpack to.
    std::uint64_t unpack_limit = DefaultUnpackLimit;
    // Where the digests of downloads without a pinned one are published.
    DigestPublishers publishers = digest_publishers();
};

// Installs every part whose installed version differs from the manifest, in the order node,
// connector, git, engine and viewer, reporting before and after each (a current node, connector or
// engine still gets its "ready" report; a current or absent git gets none). The first failure ends
// the install without a further report. Gives the versions probed afresh at the end. Waits for any
// other install into the same data folder to finish first.
[[nodiscard]] boost::asio::awaitable<base::Result<InstalledVersions, InstallError>> install_parts(
    core::DataDir const& data, Parts const& parts, InstallProgressSink const& sink, InstallOptions const& options);

// What an install leaves in the data folder while it works, or after it ended mid-way: each archive
// part's download and, for a part whose folder is swapped in, the unpacked new folder and the old one
// set aside, for every part an install may have (Git's too). Paths within the data folder.
[[nodiscard]] std::vector<std::filesystem::path> install_leftovers(core::DataDir const& data);

// Downloads to `file` (its folder created) and checks the SHA-256. A download whose digest is not
// pinned is checked against the one its publisher publishes (published_digest), read first: a list
// or record that can't be fetched is DownloadFailed, one without a usable digest for the file (or an
// address of no known publisher, refused before anything is fetched) is Damaged. Then DownloadFailed
// with the label for anything but a whole 2xx answer (also for a URL that is not https, unless it is
// loopback); Damaged for a digest that differs. `file` is left for the caller to delete.
[[nodiscard]] boost::asio::awaitable<base::Result<void, InstallError>> download_part(Download const& download,
                                                                                     std::string const& label,
                                                                                     std::filesystem::path const& file,
                                                                                     InstallOptions const& options);

// npm's command-line script in the data folder's Node.js.
[[nodiscard]] std::filesystem::path npm_cli_path(core::DataDir const& data);

// The PATH npm runs with: the Node.js folder, then the current PATH's entries. On Windows the list is
// split and joined by its quoting rules (";" separates outside double quotes; an entry holding ";" is
// quoted again); elsewhere the current value follows after ":" as it is, and an empty one adds
// nothing (an empty entry would mean the working folder).
[[nodiscard]] std::string
npm_path_list(std::filesystem::path const& node_folder, std::optional<std::string_view> current, bool windows);

// The data folder's npm run by its Node.js with these arguments, the Node.js folder first on PATH, in a
// process group of its own.
[[nodiscard]] platform::ProcessSpec npm_command(core::DataDir const& data, std::vector<std::string> args);

// npm's error output cut to its last ErrorTailLines lines, led by the lines before them that name npm's
// error code ("npm error code ERESOLVE"; "npm ERR! code" from npm 9 and older), one line each, joined by
// line feeds (lines end at LF or CRLF; a final break starts no empty line).
inline constexpr std::size_t ErrorTailLines = 3;
[[nodiscard]] std::string error_tail(std::string_view text);

// True when the two digests match: equal length, ASCII letters compared without case.
[[nodiscard]] bool digest_matches(std::string_view actual, std::string_view expected);

} // namespace tillgrove::services
