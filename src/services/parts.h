#pragma once

// The parts manifest built into the program, and what is installed now.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir.h"

namespace tillgrove::services
{

// The sha256 of a download whose digest is not pinned in the manifest: the installer reads the one its
// publisher publishes at install time.
inline constexpr char const* UnpinnedDigest = "unpinned";

struct Download
{
    std::string version;
    std::string url;
    std::string sha256; // 64 hex digits (any case), or UnpinnedDigest
    std::optional<std::string> kind;

    bool operator==(Download const&) const = default;
};

enum class ArchiveKind
{
    TarGz,
    Zip,
    Exe,
    Sfx,
};

// "zip", "exe" or "sfx"; anything else, absent or null is a gzip-compressed tar.
[[nodiscard]] ArchiveKind archive_kind(Download const& download);

struct Package
{
    std::string name;
    std::string version;

    bool operator==(Package const&) const = default;
};

struct Parts
{
    Download node;
    Download connector;
    std::optional<Download> git;
    Package engine;
    Package viewer;

    bool operator==(Parts const&) const = default;
};

// Record readers (object or array form) for the manifest's map reader.
[[nodiscard]] base::Result<void, std::string> decode_value(nlohmann::json const& v, Download& out);
[[nodiscard]] base::Result<void, std::string> decode_value(nlohmann::json const& v, Package& out);
[[nodiscard]] base::Result<void, std::string> decode_value(nlohmann::json const& v, Parts& out);

// Part name ("connector", "engine", "git", "node", "viewer") to the installed version.
using InstalledVersions = std::map<std::string, std::string>;

// The parts whose installed version is not the manifest's, byte for byte, in the order node,
// connector, git (only when the manifest has it), engine, viewer. A missing version is outdated.
[[nodiscard]] std::vector<std::string> outdated_parts(InstalledVersions const& installed, Parts const& parts);

// The built-in manifest text.
[[nodiscard]] std::string_view manifest_text();

// Reads a manifest text and takes one platform's entry. The errors are "parts.json is valid: " with
// the parse error, and "parts.json has no " with the platform key.
[[nodiscard]] base::Result<Parts, std::string> parse_manifest(std::string_view text, std::string_view platform);

// The built-in manifest's entry for this platform, parsed anew on every call. The manifest is part of
// the build: one that does not read ends the process with the error on standard error.
[[nodiscard]] Parts parts_manifest();

[[nodiscard]] std::filesystem::path node_path(core::DataDir const& data);
[[nodiscard]] std::filesystem::path connector_path(core::DataDir const& data);
[[nodiscard]] std::filesystem::path git_path(core::DataDir const& data);

// How long a version probe may run: a program that hangs counts as one that can't tell its version.
inline constexpr std::chrono::seconds VersionProbeLimit{5};

// The program's answer to "--version": none when it can't start, ends with a code other than 0 or is
// still running after VersionProbeLimit (it is killed with whatever it started); otherwise its
// standard output, decoded leniently and trimmed. Blocks.
[[nodiscard]] std::optional<std::string> probe_version(std::filesystem::path const& program);

// Answers of probe_version remembered while the program's file keeps its size and modification time,
// for a caller that asks again and again (the gate's heartbeat, every minute): starting node only to
// learn its version costs tens of milliseconds of CPU. A probe that gave none is tried again next time.
class VersionProbes
{
  public:
    [[nodiscard]] std::optional<std::string> probe(std::filesystem::path const& program);

  private:
    struct Known
    {
        std::uintmax_t size;
        std::filesystem::file_time_type modified;
        std::string answer;
    };
    std::map<std::filesystem::path, Known> known_;
};

// Probes node, the connector and git and reads the two packages' package.json. Never fails: a part
// that can't be read is missing from the map.
[[nodiscard]] InstalledVersions installed_versions(core::DataDir const& data);
// The same, with the programs' answers taken from `probes` where their files have not changed.
[[nodiscard]] InstalledVersions installed_versions(core::DataDir const& data, VersionProbes& probes);

// Text helpers of the probe, kept public for their tests.
// The version in "<name> version <x> ...": the third word, or none.
[[nodiscard]] std::optional<std::string> third_word(std::string_view text);
// The "version" string member of a package.json text, untrimmed.
[[nodiscard]] std::optional<std::string> package_version(std::string_view text);

} // namespace tillgrove::services
