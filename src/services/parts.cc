/*
 * Decodes the built-in parts manifest into Download, Package and Parts records keyed by platform,
 * and finds out what is installed. The decode_value overloads are the record readers the map
 * decoder calls; parse_manifest picks one platform's entry, and parts_manifest keeps it for the
 * life of the process. Installed versions come from running node, the connector and git with
 * --version, and from the package.json files in the engine folder. VersionProbes remembers program
 * answers by file size and modification time, and outdated_parts compares installed versions with
 * the manifest byte for byte.
 */
#include "services/parts.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/json_file.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tillgrove::services
{

namespace
{

using core::Field;
using core::field;
using core::Need;

// The order of these fields is also the order of the values in the array form.
std::array<Field<Download>, 4> const DownloadFields{
    field("version", &Download::version),
    field("url", &Download::url),
    field("sha256", &Download::sha256),
    field("kind", &Download::kind, Need::Optional),
};

std::array<Field<Package>, 2> const PackageFields{
    field("name", &Package::name),
    field("version", &Package::version),
};

// Only git is optional, so a platform entry without it decodes with Parts::git empty.
std::array<Field<Parts>, 5> const PartsFields{
    field("node", &Parts::node),
    field("connector", &Parts::connector),
    field("git", &Parts::git, Need::Optional),
    field("engine", &Parts::engine),
    field("viewer", &Parts::viewer),
};

} // namespace

core::DecodeResult decode_value(nlohmann::json const& v, Download& out)
{
    // A trailing kind may be left out of the array form; fewer values are refused.
    if (v.is_array() && v.size() == 3)
    {
        // UpToCount lets read_record accept fewer values than there are fields. It is used only
        // for exactly three values; any object, and any array of another length, goes to the
        // strict read below.
        auto r = core::read_record<Download>(v, {"struct Download", core::ArrayForm::UpToCount}, DownloadFields);
        if (!r)
        {
            return tl::unexpected(r.error());
        }
        out = std::move(*r);
        return {};
    }
    auto r = core::read_record<Download>(v, {"struct Download"}, DownloadFields);
    if (!r)
    {
        return tl::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

core::DecodeResult decode_value(nlohmann::json const& v, Package& out)
{
    auto r = core::read_record<Package>(v, {"struct Package"}, PackageFields);
    if (!r)
    {
        return tl::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

core::DecodeResult decode_value(nlohmann::json const& v, Parts& out)
{
    auto r = core::read_record<Parts>(v, {"struct Parts"}, PartsFields);
    if (!r)
    {
        return tl::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

ArchiveKind archive_kind(Download const& download)
{
    // These are exact, case-sensitive comparisons: "ZIP" or an absent kind falls through to TarGz.
    if (download.kind == "zip")
    {
        return ArchiveKind::Zip;
    }
    if (download.kind == "exe")
    {
        return ArchiveKind::Exe;
    }
    if (download.kind == "sfx")
    {
        return ArchiveKind::Sfx;
    }
    return ArchiveKind::TarGz;
}

base::Result<Parts, std::string> parse_manifest(std::string_view text, std::string_view platform)
{
    auto value = core::parse_json(text);
    if (!value)
    {
        return tl::unexpected("parts.json is valid: " + value.error());
    }
    // The whole top level, an object from platform key to Parts, is decoded before the requested
    // key is looked up.
    std::map<std::string, Parts> entries;
    if (auto r = core::decode_value(*value, entries); !r)
    {
        return tl::unexpected("parts.json is valid: " + r.error());
    }
    auto it = entries.find(std::string(platform));
    if (it == entries.end())
    {
        return tl::unexpected("parts.json has no " + std::string(platform));
    }
    return it->second;
}

Parts parts_manifest()
{
    // Built in: read once, though the heartbeat asks for it every minute.
    static Parts const parsed = []
    {
        auto parts = parse_manifest(manifest_text(), platform::system_forms().manifest_key);
        if (!parts)
        {
            // The build guarantees the manifest; a broken one is a bug in this program.
            std::fprintf(stderr, "%s\n", parts.error().c_str());
            std::abort();
        }
        return std::move(*parts);
    }();
    return parsed;
}

std::vector<std::string> outdated_parts(InstalledVersions const& installed, Parts const& parts)
{
    // Each part name is paired with a pointer into parts, and the order built here is the order
    // reported. For example, installed {node: "20.1.0"} against a manifest with node 20.1.0 and no
    // git gives connector, engine, viewer.
    std::vector<std::pair<char const*, std::string const*>> candidates{{"node", &parts.node.version},
                                                                       {"connector", &parts.connector.version}};
    if (parts.git)
    {
        candidates.emplace_back("git", &parts.git->version);
    }
    candidates.emplace_back("engine", &parts.engine.version);
    candidates.emplace_back("viewer", &parts.viewer.version);
    std::vector<std::string> out;
    for (auto const& [name, wanted] : candidates)
    {
        auto it = installed.find(name);
        if (it == installed.end() || it->second != *wanted)
        {
            out.emplace_back(name);
        }
    }
    return out;
}

std::filesystem::path node_path(core::DataDir const& data)
{
    auto const& forms = platform::forms_for(data.windows);
    // On Windows, node sits directly in the node folder under its program-file name; elsewhere it
    // sits in the bin subfolder.
    return data.root / core::RuntimeFolder / "node" / (data.windows ? forms.program_file("node") : "bin/node");
}

std::filesystem::path connector_path(core::DataDir const& data)
{
    return data.root / core::ConnectorFolder / platform::forms_for(data.windows).program_file("cloudflared");
}

std::filesystem::path git_path(core::DataDir const& data)
{
    // Git comes as a part only for Windows: its program has the Windows name whatever the system.
    return data.root / core::GitFolder / "cmd" / platform::WindowsForms.program_file("git");
}

std::optional<std::string> third_word(std::string_view text)
{
    // For example, "tool version 1.2.3 extra" gives "1.2.3"; text with fewer than three words
    // gives none.
    auto words = core::split_white_space(text);
    if (words.size() < 3)
    {
        return std::nullopt;
    }
    return words[2];
}

std::optional<std::string> package_version(std::string_view text)
{
    // Duplicate keys keep their last value, so two "version" members report the later one. A
    // non-object, or a version that is not a string, gives none.
    auto value = core::parse_json(text, core::DuplicateKeys::KeepLast);
    if (!value || !value->is_object())
    {
        return std::nullopt;
    }
    auto it = value->find("version");
    if (it == value->end() || !it->is_string())
    {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> probe_version(std::filesystem::path const& program)
{
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    // Its own group, so a hung probe is killed together with anything it started.
    spec.own_group = true;
    auto run = platform::run_captured(std::move(spec), VersionProbeLimit);
    // A failure to run, and any status other than ExitStatus{0, 0}, both count as no answer.
    if (!run || run->status != platform::ExitStatus{0, 0})
    {
        return std::nullopt;
    }
    // Lenient decoding keeps an answer that has invalid bytes, and trimming drops the trailing
    // line break.
    return std::string(core::trim_white_space(core::lossy_utf8(run->out)));
}

namespace
{

// Probe maps a program path to an optional answer; the two installed_versions overloads pass
// either a fresh probe or a VersionProbes cache. Node's answer is kept whole, while the
// connector's and git's are cut to their third word.
template <class Probe> InstalledVersions read_installed_versions(core::DataDir const& data, Probe&& probe)
{
    InstalledVersions versions;
    if (auto node = probe(node_path(data)))
    {
        versions["node"] = *node;
    }
    if (auto answer = probe(connector_path(data)))
    {
        if (auto version = third_word(*answer))
        {
            versions["connector"] = *version;
        }
    }
    if (auto answer = probe(git_path(data)))
    {
        if (auto version = third_word(*answer))
        {
            versions["git"] = *version;
        }
    }
    // These are folder names under node_modules. The version is taken from each package.json as it
    // stands, without comparing it to the manifest's package names.
    static constexpr std::array<std::pair<char const*, char const*>, 2> Packages{{
        {"engine", "@cloudcli-ai/cloudcli"},
        {"viewer", "@novnc/novnc"},
    }};
    for (auto const& [part, name] : Packages)
    {
        // A package.json that is missing or can't be read leaves that part out of the map.
        auto text = core::read_text(data.root / core::EngineFolder / "node_modules" / name / "package.json");
        if (!text)
        {
            continue;
        }
        if (auto version = package_version(*text))
        {
            versions[part] = *version;
        }
    }
    return versions;
}

} // namespace

std::optional<std::string> VersionProbes::probe(std::filesystem::path const& program)
{
    std::error_code failed;
    auto const size = std::filesystem::file_size(program, failed);
    // last_write_time is read only when file_size succeeded, so one error_code covers both calls.
    auto const modified =
        failed ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(program, failed);
    if (failed)
    {
        // Any earlier answer is dropped, so a file that comes back later is probed afresh.
        known_.erase(program);
        // Nothing to start: the probe would fail the same way.
        return std::nullopt;
    }
    // A cached answer is used only when both the size and the last write time equal what was
    // stored.
    if (auto const known = known_.find(program);
        known != known_.end() && known->second.size == size && known->second.modified == modified)
    {
        return known->second.answer;
    }
    auto answer = probe_version(program);
    // Only answers are cached; a probe that failed is run again on the next call.
    if (answer)
    {
        known_[program] = Known{size, modified, *answer};
    }
    else
    {
        known_.erase(program);
    }
    return answer;
}

InstalledVersions installed_versions(core::DataDir const& data)
{
    return read_installed_versions(data, [](std::filesystem::path const& program) { return probe_version(program); });
}

InstalledVersions installed_versions(core::DataDir const& data, VersionProbes& probes)
{
    return read_installed_versions(data,
                                   [&probes](std::filesystem::path const& program) { return probes.probe(program); });
}

} // namespace tillgrove::services
