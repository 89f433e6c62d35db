/*
 * Proposes and records the folder where projects live. candidate_names expands a fixed list of
 * home-relative names, candidate_path turns each into an existing folder, and candidate_folders
 * drops repeats and sorts the rest by how many repositories they hold. projects_candidates turns
 * those folders into JSON records. projects_choose checks that a folder exists and is writable,
 * saves it with the "projects" step, and restarts the engine when the "address" step is also done.
 */
#include "window/projects_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "core/async.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "services/labels.h"
#include "services/service_manager.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace
{

// Names are relative to the home folder; a '/' marks nested folders, split by candidate_path. This
// order decides between folders with equal repository counts, since the sort is stable.
constexpr std::array<std::string_view, 10> CandidateNames{
    "Projects",
    "PhpstormProjects",
    "Code",
    "Sites",
    "Developer",
    "src",
    "workspace",
    "source/repos",
    "Documents/GitHub",
    "Documents/Projects",
};

bool is_folder(fs::path const& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string lower_case(std::string_view name)
{
    std::string out(name);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Any error, such as one path not existing, counts as different folders.
bool same_folder(fs::path const& a, fs::path const& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

} // namespace

// Off Windows, "Projects" yields "Projects" and "projects", "src" stays single, "workspace" yields
// "workspace" and "dev", and "Documents/GitHub" also yields "documents/github". On Windows the ten
// names come back unchanged.
std::vector<std::string> candidate_names(bool windows)
{
    std::vector<std::string> names;
    for (auto name : CandidateNames)
    {
        names.emplace_back(name);
        // Linux folders are usually spelt in lower case, and their names are compared exactly.
        if (!windows && lower_case(name) != name)
        {
            names.push_back(lower_case(name));
        }
        if (!windows && name == "workspace")
        {
            names.emplace_back("dev");
        }
    }
    return names;
}

base::Result<nlohmann::ordered_json> folder_record(Folder const& folder)
{
    // A path that is not valid UTF-8 fails the record instead of producing a record with a broken
    // string.
    if (!core::is_valid_utf8(folder.path.native()))
    {
        return base::fail(base::ErrorCode::Invalid, "path contains invalid UTF-8 characters");
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = folder.path.string();
    j["repos"] = folder.repos;
    j["protected"] = folder.is_protected;
    return j;
}

// Counts entries with a ".git" of any kind inside them. A folder that can't be opened gives 0; an
// iteration error stops the count where it has got to.
std::uint64_t count_repos(fs::path const& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::uint64_t count = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        std::error_code exists_error;
        if (fs::exists(it->path() / ".git", exists_error))
        {
            ++count;
        }
    }
    return count;
}

// "source/repos" becomes home / "source" / "repos"; a name without '/' is appended whole, since
// substr to npos takes the rest.
std::optional<fs::path> candidate_path(fs::path const& home, std::string_view name)
{
    fs::path path = home;
    std::size_t start = 0;
    while (true)
    {
        auto const slash = name.find('/', start);
        path /= std::string(name.substr(start, slash - start));
        if (slash == std::string_view::npos)
        {
            break;
        }
        start = slash + 1;
    }
    if (!is_folder(path))
    {
        return std::nullopt;
    }
    return path;
}

std::vector<Folder> candidate_folders(fs::path const& home)
{
    return candidate_folders(home, platform::system_forms().windows);
}

std::vector<Folder> candidate_folders(fs::path const& home, bool windows)
{
    std::vector<Folder> folders;
    for (auto const& name : candidate_names(windows))
    {
        auto path = candidate_path(home, name);
        if (!path)
        {
            continue;
        }
        // Two spellings of one folder (a link, a file system that ignores case) propose it once.
        if (!windows && std::ranges::any_of(folders, [&](Folder const& f) { return same_folder(f.path, *path); }))
        {
            continue;
        }
        folders.push_back(Folder{*path, count_repos(*path), false});
    }
    // Sorted by repository count, highest first; ties keep candidate order.
    std::ranges::stable_sort(folders, std::greater<>(), &Folder::repos);
    return folders;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::ordered_json>> projects_candidates(App&)
{
    auto answer = nlohmann::ordered_json::array();
    for (auto const& folder : candidate_folders(platform::profile_folder().value_or(fs::path())))
    {
        auto record = folder_record(folder);
        if (!record)
        {
            // One path that fails its record fails the whole list.
            co_return tl::unexpected(record.error());
        }
        answer.push_back(std::move(*record));
    }
    co_return answer;
}

net::awaitable<base::Result<nlohmann::ordered_json>> projects_choose(App& app, std::string path)
{
    // count_repos runs before the existence check and gives 0 for a missing folder, which the next
    // check then rejects.
    Folder const folder{path, count_repos(path), false};
    if (!is_folder(folder.path))
    {
        co_return base::fail(base::ErrorCode::NotFound, NoSuchFolder);
    }
    // The engine works inside this folder as this user: one it can't write into fails later, far
    // from the choice.
    if (!platform::folder_writable(folder.path))
    {
        co_return base::fail(base::ErrorCode::Invalid, FolderNotWritable);
    }
    auto record = folder_record(folder);
    if (!record)
    {
        co_return tl::unexpected(record.error());
    }
    // Read inside the mutation, so it reflects the same state that is saved.
    bool address_done = false;
    auto saved = co_await mutate_state(app,
                                       [&](core::State& state)
                                       {
                                           state.projects_dir = folder.path;
                                           core::add_step(state, "projects");
                                           address_done = core::has_step(state, "address");
                                       });
    if (!saved)
    {
        co_return tl::unexpected(saved.error());
    }
    // The engine restarts only after the address step. A failed restart is reported even though
    // the choice is already saved.
    if (address_done)
    {
        if (auto restarted = app.services->restart(services::service_labels().engine); !restarted)
        {
            co_return tl::unexpected(restarted.error());
        }
    }
    co_return std::move(*record);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
