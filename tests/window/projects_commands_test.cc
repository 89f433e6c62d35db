// The projects folder commands over real folders.
#include <array>

#include <gtest/gtest.h>

#include "support/window_app.h"
#include "window/projects_commands.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

// A repository: a folder with a ".git" folder inside.
void repo(test::Sandbox const& s, std::string const& path)
{
    // Only the .git folder marks a repository; nothing inside it is needed.
    fs::create_directories(s.path(path) / ".git");
}

// Formats each folder as its path relative to home, a colon and its repository count, for example
// "Code:5".
std::vector<std::string> names_under(fs::path const& home, std::vector<Folder> const& folders)
{
    std::vector<std::string> out;
    out.reserve(folders.size());
    for (auto const& f : folders)
    {
        out.push_back(f.path.lexically_relative(home).string() + ":" + std::to_string(f.repos));
    }
    return out;
}

// Folders, and links written "link=target", relative to the home folder.
void plant(test::Sandbox const& home, std::vector<std::string> const& folders, std::vector<std::string> const& links)
{
    for (auto const& f : folders)
    {
        fs::create_directories(home.path(f));
    }
    for (auto const& l : links)
    {
        // Text before the first '=' is the link's name and text after it is the target, so
        // "src=elsewhere" makes home/src a link to home/elsewhere.
        auto const eq = l.find('=');
        fs::create_directory_symlink(home.path(l.substr(eq + 1)), home.path(l.substr(0, eq)));
    }
}

TEST(ProjectsCandidates, MostRepositoriesFirstAndListOrderAmongEquals)
{
    test::Sandbox home;
    for (auto p : {"Projects/a", "Projects/b", "Projects/c"})
    {
        repo(home, p);
    }
    for (auto p : {"Code/a", "Code/b", "Code/c", "Code/d", "Code/.hidden"})
    {
        repo(home, p);
    }
    for (auto p : {"source/repos/1", "source/repos/2", "source/repos/3", "source/repos/4"})
    {
        repo(home, p);
    }
    // A linked work tree's ".git" is a file; it counts.
    home.write("source/repos/linked/.git", "gitdir: /elsewhere");
    // Two levels down and a plain file are not repositories.
    repo(home, "Sites/deep/inner");
    home.write("Sites/readme.txt", "x");
    // A file named like a candidate is not proposed; "Documents" alone proposes nothing.
    home.write("workspace", "not a folder");
    fs::create_directories(home.path("Documents"));

    // Code counts .hidden too, making five; source/repos counts four folders plus the linked work
    // tree, also five; the tie keeps list order, and Sites stays at zero because its only
    // repository is two levels down.
    EXPECT_EQ(names_under(home.root(), candidate_folders(home.root())),
              (std::vector<std::string>{"Code:5", "source/repos:5", "Projects:3", "Sites:0"}));
}

TEST(ProjectsCandidates, EdgeCasesOfTheScan)
{
    struct Row
    {
        char const* name;
        std::vector<std::string> folders;
        std::vector<std::string> links; // "link=target", relative to home
        std::vector<std::string> expected;
    };
    // The dangling Code link is dropped, while src, which links to a folder that exists, is kept
    // with zero repositories.
    std::array<Row, 4> const rows{{
        {"none of the names", {"Music", "Other"}, {}, {}},
        {"two-level name needs both levels", {"Documents/GitHub"}, {}, {"Documents/GitHub:0"}},
        {"a link to a folder counts, a dangling one does not",
         {"elsewhere"},
         {"src=elsewhere", "Code=gone"},
         {"src:0"}},
        {"protected is never set, also under Documents", {"Documents/Projects"}, {}, {"Documents/Projects:0"}},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox home;
        plant(home, row.folders, row.links);
        auto const folders = candidate_folders(home.root());
        EXPECT_EQ(names_under(home.root(), folders), row.expected) << row.name;
        for (auto const& f : folders)
        {
            EXPECT_FALSE(f.is_protected) << row.name;
        }
    }
}

TEST(ProjectsCandidates, LinuxAlsoTriesTheLowerCaseSpellingsAndDev)
{
    struct Row
    {
        char const* name;
        bool windows;
        std::vector<std::string> folders;
        std::vector<std::string> links; // "link=target", relative to home
        std::vector<std::string> expected;
    };
    // The planted order differs from the expected one, so the candidate list's order decides, not
    // the order the folders were created in; with windows set, the lower-case names are not tried
    // at all.
    std::array<Row, 5> const rows{{
        {"linux spellings, in list order",
         false,
         {"dev", "code", "projects", "documents/github"},
         {},
         {"projects:0", "code:0", "dev:0", "documents/github:0"}},
        {"both spellings of a name are two folders", false, {"Code", "code"}, {}, {"Code:0", "code:0"}},
        {"one folder under two names is proposed once, by the first",
         false,
         {"Code"},
         {"code=Code", "dev=Code"},
         {"Code:0"}},
        {"the lower-case spelling of src and workspace is the name itself",
         false,
         {"src", "workspace"},
         {},
         {"src:0", "workspace:0"}},
        {"windows keeps the designed names", true, {"projects", "code", "dev"}, {}, {}},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox home;
        plant(home, row.folders, row.links);
        // The second argument selects Windows behaviour for each row.
        EXPECT_EQ(names_under(home.root(), candidate_folders(home.root(), row.windows)), row.expected) << row.name;
    }
}

TEST(ProjectsCandidates, AnswersFolderRecordsUnderTheHomeFolder)
{
    test::WindowApp w;
    test::Sandbox home;
    repo(home, "Code/a");
    // HOME is set only for this scope, so the command scans the sandbox instead of the real home
    // folder.
    test::ScopedEnv home_env("HOME", home.root().string());
    auto const answer = w.invoke("projects_candidates");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The answer is a JSON array of records with path, repos and protected, written in that order.
    EXPECT_EQ(answer.text, R"([{"path":")" + home.path("Code").string() + R"(","repos":1,"protected":false}])");
}

TEST(ProjectsCandidates, AHomeFolderNamedInInvalidUtf8AnswersTheWritersText)
{
    test::WindowApp w;
    test::Sandbox base;
    auto const home = base.root() / "caf\xe9";
    fs::create_directories(home / "Code");
    test::ScopedEnv home_env("HOME", home.string());
    auto const answer = w.invoke("projects_candidates");
    EXPECT_FALSE(answer.ok);
    // The error text from writing the answer comes back unchanged as the answer's text.
    EXPECT_EQ(answer.text, "path contains invalid UTF-8 characters");
}

TEST(ProjectsChoose, RecordsTheFolderOnceAndRestartsTheEngineOnlyOnceAddressed)
{
    test::WindowApp w;
    test::Sandbox home;
    repo(home, "Code/a");
    repo(home, "Code/b");
    auto const path = home.path("Code").string();

    auto answer = w.invoke("projects_choose", {{"path", path}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // Choosing answers the folder's record, here with its two repositories.
    EXPECT_EQ(answer.text, R"({"path":")" + path + R"(","repos":2,"protected":false})");
    // Before the address step is done, choosing requests no restart.
    EXPECT_TRUE(w.services->restarts.empty());

    // From here on, each choose restarts the engine, even when the path is unchanged.
    w.app.state.steps_done.emplace_back("address");
    ASSERT_TRUE(w.invoke("projects_choose", {{"path", path}}).ok);
    ASSERT_TRUE(w.invoke("projects_choose", {{"path", path}}).ok);
    auto const saved = core::load_state(w.sandbox.path("state.json"));
    EXPECT_EQ(saved.projects_dir, fs::path(path));
    // The projects step is recorded once, and it comes first because the first choose recorded it
    // before address was added.
    EXPECT_EQ(saved.steps_done, (std::vector<std::string>{"projects", "address"}));
    EXPECT_EQ(w.services->restarts,
              (std::vector<std::string>{"com.fennawick.tillgrove.engine", "com.fennawick.tillgrove.engine"}));
}

TEST(ProjectsChoose, RefusesWhatIsNoFolderAndChangesNothing)
{
    test::WindowApp w;
    w.sandbox.write("state.json", R"({"steps_done":["address"]})");
    // The exact file text, so any rewrite, even one of the same state, is caught.
    auto const before = w.sandbox.read("state.json");
    test::Sandbox other;
    other.write("file.txt", "x");
    fs::create_directory_symlink(other.path("gone"), other.path("dangling"));
    struct Row
    {
        char const* name;
        std::string path;
    };
    // An empty path is refused with the same NoSuchFolder text as the others.
    std::array<Row, 4> const rows{{
        {"a file", other.path("file.txt").string()},
        {"missing", other.path("nothing").string()},
        {"a dangling link", other.path("dangling").string()},
        {"empty", ""},
    }};
    for (auto const& row : rows)
    {
        auto const answer = w.invoke("projects_choose", {{"path", row.path}});
        EXPECT_FALSE(answer.ok) << row.name;
        EXPECT_EQ(answer.text, NoSuchFolder) << row.name;
    }
    EXPECT_EQ(w.sandbox.read("state.json"), before);
    EXPECT_TRUE(w.services->restarts.empty());
}

TEST(ProjectsChoose, AFailedSaveKeepsTheChoiceInMemoryAndRequestsNoRestart)
{
    test::WindowApp w;
    w.app.state.steps_done.emplace_back("address");
    test::Sandbox home;
    // A folder at the temporary file's name makes the save fail.
    fs::create_directories(w.sandbox.path("state.json.tmp"));
    auto const answer = w.invoke("projects_choose", {{"path", home.root().string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Is a directory");
    // The choice is still in memory, as state_get shows, even though the save failed.
    EXPECT_EQ(json::parse(w.invoke("state_get").text)["projects_dir"], home.root().string());
    EXPECT_TRUE(w.services->restarts.empty());
}

} // namespace
} // namespace tillgrove::window
