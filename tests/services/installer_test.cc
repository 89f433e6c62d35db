// The parts installer against a loopback server serving archives made at test time. Node.js is a
// real archive whose node runs the system's node; its npm is a small script that records its call and
// writes the packages' package.json, so no registry is needed here.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/crypto.h"
#include "core/json_file.h"
#include "services/installer.h"
#include "support/archives.h"
#include "support/child_process.h"
#include "support/parts_server.h"
#include "support/processes.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Turns (part, message) pairs into InstallProgress values so expected event sequences read as
// literals.
std::vector<InstallProgress> progress(std::initializer_list<std::pair<char const*, char const*>> items)
{
    std::vector<InstallProgress> out;
    for (auto const& [part, message] : items)
    {
        out.push_back({part, message});
    }
    return out;
}

// The six reports of a fresh install: node, connector and engine each report their work, then
// ready, in this part order.
std::vector<InstallProgress> const AllNew = progress({{"node", "Downloading Node"},
                                                      {"node", "Node ready"},
                                                      {"connector", "Downloading the connector"},
                                                      {"connector", "Connector ready"},
                                                      {"engine", "Installing the engine"},
                                                      {"engine", "Engine ready"}});
// When every part is current, each reports only its ready message, in the same part order.
std::vector<InstallProgress> const AllCurrent =
    progress({{"node", "Node ready"}, {"connector", "Connector ready"}, {"engine", "Engine ready"}});

// A data folder, the parts server and the manifest pointing at it.
struct Fixture
{
    // The sandbox holds the data folder and scratch files; the parts server serves the archives
    // and holds the manifest.
    test::Sandbox box;
    test::PartsServer served;
    // Two threads for the installer's blocking work, handed over through InstallOptions.
    net::thread_pool pool{2};
    core::DataDir data{box.path("data")};
    // A reference into the server's manifest, so a test's edits are what the next install reads.
    Parts& parts = served.parts;
    // Guards events, since the lock-waiting test reads them on the main thread while install runs
    // on another.
    std::mutex mutex;
    std::vector<InstallProgress> events;

    // Clears the last run's events first, so each call's events hold only that install's reports,
    // then runs install_parts to completion.
    base::Result<InstalledVersions, InstallError> install()
    {
        events.clear();
        InstallProgressSink sink = [this](InstallProgress const& p)
        {
            std::lock_guard lock(mutex);
            events.push_back(p);
        };
        return test::run_async(install_parts(data, parts, sink, InstallOptions{pool.get_executor()}));
    }

    // Download requests the server has seen, used to show current parts are not fetched again.
    std::size_t fetches() const { return served.fetches(); }
    void serve(std::string const& path, fs::path const& file, json extra = json::object())
    {
        served.serve(path, file, std::move(extra));
    }
    // Forwards to the server so a row can point a part at another path, version and kind.
    Download download(std::string const& path,
                      std::string version,
                      std::optional<std::string> kind,
                      std::optional<fs::path> file = std::nullopt)
    {
        return served.download(path, std::move(version), std::move(kind), std::move(file));
    }
};

TEST(Installer, InstallsEverythingThenFindsItCurrent)
{
    Fixture f;
    auto first = f.install();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(f.events, AllNew);
    EXPECT_EQ(
        *first,
        (InstalledVersions{{"connector", "2026.10.5"}, {"engine", "1.37.5"}, {"node", "v9.9.9"}, {"viewer", "1.7.0"}}));
    // Two fetches on a fresh install, the Node and connector archives; engine and viewer come
    // through npm, which fetches nothing from this server.
    EXPECT_EQ(f.fetches(), 2u);

    // npm ran with the data folder's node, its own script and the node folder first on PATH.
    auto call = json::parse(*core::read_text(f.data.root / "engine/npm-call.json"));
    EXPECT_EQ(call["script"], npm_cli_path(f.data).string());
    // Both packages go into one npm install under the engine prefix, with dev packages, audit,
    // funding notices and non-error logs turned off.
    EXPECT_EQ(call["args"],
              json::array({"install",
                           "--prefix",
                           (f.data.root / "engine").string(),
                           "--omit=dev",
                           "--no-audit",
                           "--no-fund",
                           "--loglevel=error",
                           "@cloudcli-ai/cloudcli@1.37.5",
                           "@novnc/novnc@1.7.0"}));
    // The installed node folder comes first on PATH, ahead of every existing entry.
    EXPECT_TRUE(call["path"].get<std::string>().starts_with((f.data.root / "runtime/node/bin").string() + ":"));
    // Nothing of the work is left beside the parts.
    EXPECT_EQ(test::shell("cd '" + f.data.root.string() + "' && ls -A runtime connector | tr '\\n' ' '"),
              "connector: cloudflared  runtime: node ");

    // A second install fetches nothing, reports only ready messages and returns the same versions.
    auto second = f.install();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(f.events, AllCurrent);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(f.fetches(), 2u);
}

TEST(Installer, OnlyWhatIsOutdatedIsInstalled)
{
    Fixture f;
    ASSERT_TRUE(f.install());
    // A script printing an older version replaces the connector, so its version probe sees
    // 2025.1.1 and the connector counts as outdated.
    f.box.write("old-cloudflared", "#!/bin/sh\necho cloudflared version 2025.1.1\n");
    fs::copy_file(
        f.box.path("old-cloudflared"), f.data.root / "connector/cloudflared", fs::copy_options::overwrite_existing);
    // Removing the viewer's package makes the viewer outdated while the engine package stays.
    fs::remove_all(f.data.root / "engine/node_modules/@novnc");

    auto r = f.install();
    ASSERT_TRUE(r) << r.error().message();
    // Node is current and only reports ready; connector and engine are both redone.
    EXPECT_EQ(f.events,
              progress({{"node", "Node ready"},
                        {"connector", "Downloading the connector"},
                        {"connector", "Connector ready"},
                        {"engine", "Installing the engine"},
                        {"engine", "Engine ready"}}));
    EXPECT_EQ(r->at("connector"), "2026.10.5");
    EXPECT_EQ(r->at("viewer"), "1.7.0");
    // A current engine with an outdated viewer still installs both packages.
    auto call = json::parse(*core::read_text(f.data.root / "engine/npm-call.json"));
    // npm still gets both packages, the engine second to last and the viewer last.
    EXPECT_EQ(call["args"].back(), "@novnc/novnc@1.7.0");
    EXPECT_EQ(call["args"][call["args"].size() - 2], "@cloudcli-ai/cloudcli@1.37.5");
}

// Each failure ends the install with its sentence, the failing part's last report is its first,
// and the part installed before keeps working.
TEST(Installer, FailuresLeaveTheOldPartsWorking)
{
    struct Row
    {
        char const* name;
        std::function<void(Fixture&)> arrange;
        char const* message;
        // Set only where the number of requests is part of what the row proves, such as zero for
        // refusals made before any request.
        std::optional<std::size_t> fetches; // requests the install makes, when it matters
    };
    auto hostile = [](Fixture& f)
    {
        // The archive's second entry climbs out of the extraction folder through ../ steps;
        // extraction must refuse it.
        auto const bad = test::make_archive(
            f.served.files.path("bad.tar.gz"),
            {{"format", "tar.gz"},
             {"entries", json::array({{{"name", "top/bin/node"}, {"data", "x"}}, {{"name", "top/../../../evil"}}})}});
        f.serve("/bad.tar.gz", bad);
        f.parts.node = f.download("/bad.tar.gz", "v10", std::nullopt);
    };
    // Covers a missing file, a wrong or unknown digest, a cut-off body, plain HTTP to a remote
    // host, an unsafe archive path and npm failing with and without output.
    std::vector<Row> const rows{
        {"node missing on the server",
         [](Fixture& f)
         { f.parts.node = f.download("/missing.tar.gz", "v10", std::nullopt, f.served.files.path("node.tar.gz")); },
         "Couldn't download Node. Check your internet connection and try again.",
         1},
        {"node digest differs",
         [](Fixture& f)
         {
             f.parts.node.version = "v10";
             // A digest of other content makes the archive fail its check after one fetch.
             f.parts.node.sha256 = core::sha256_hex("something else");
         },
         "The Node download was damaged or changed. Try again.",
         1},
        {"node digest not pinned, from no known publisher",
         [](Fixture& f)
         {
             f.parts.node.version = "v10";
             // With no publisher set up in this test, an unpinned digest is refused without
             // fetching the archive.
             f.parts.node.sha256 = UnpinnedDigest;
         },
         "The Node download was damaged or changed. Try again.",
         0},
        {"node cut off mid-body",
         [](Fixture& f)
         {
             auto const whole = f.served.files.path("node.tar.gz");
             // The extra settings cut the body off after 100 bytes, while the expected file is the
             // whole archive.
             f.serve("/cut.tar.gz", whole, {{"stall", 0.2}, {"sent_bytes", 100}});
             f.parts.node = f.download("/cut.tar.gz", "v10", std::nullopt, whole);
         },
         "Couldn't download Node. Check your internet connection and try again.",
         1},
        {"node over plain http to a remote host",
         [](Fixture& f)
         {
             f.parts.node.version = "v10";
             // A plain-http URL to a non-loopback host is refused before any request, hence zero
             // fetches.
             f.parts.node.url = "http://example.invalid/node.tar.gz";
         },
         "Couldn't download Node. Check your internet connection and try again.",
         0},
        {"node archive with an unsafe path", hostile, "Couldn't unpack an archive with an unsafe path.", 1},
        {"connector digest differs",
         [](Fixture& f)
         {
             f.parts.connector.version = "2027.1.1";
             f.parts.connector.sha256 = core::sha256_hex("other");
         },
         "The connector download was damaged or changed. Try again.",
         1},
        {"npm fails with four lines",
         [](Fixture& f)
         {
             // A new engine version makes npm run; TG_FAKE_NPM makes the script fail with four
             // lines, of which only the last three, b c d, reach the message.
             f.parts.engine.version = "2.0.0";
             setenv("TG_FAKE_NPM", "fail4", 1);
         },
         "Couldn't install the engine: b\nc\nd",
         0},
        {"npm fails silently",
         [](Fixture& f)
         {
             f.parts.engine.version = "2.0.0";
             // Without output, the message ends right after the colon.
             setenv("TG_FAKE_NPM", "silent", 1);
         },
         "Couldn't install the engine: ",
         0},
    };
    for (auto const& row : rows)
    {
        // A fresh fixture per row keeps one row's broken state out of the next.
        Fixture f;
        ASSERT_TRUE(f.install()) << row.name;
        auto const before = f.fetches();
        row.arrange(f);
        auto r = f.install();
        // Unset right after the install so the next row's npm runs normally.
        unsetenv("TG_FAKE_NPM");
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
        ASSERT_FALSE(f.events.empty()) << row.name;
        // The failing part's last report is its first one, never a ready message.
        EXPECT_FALSE(f.events.back().message.ends_with("ready")) << row.name;
        if (row.fetches)
        {
            EXPECT_EQ(f.fetches() - before, *row.fetches) << row.name;
        }
        // The Node from the first install still runs and reports its version.
        EXPECT_EQ(probe_version(node_path(f.data)), "v9.9.9") << row.name;
        // runtime holds only node: no half-unpacked folder or temporary file is left beside it.
        EXPECT_EQ(test::shell("ls -A '" + (f.data.root / "runtime").string() + "' | tr '\\n' ' '"), "node ")
            << row.name;
        // Checked on every row, the hostile archive's ../ entry must leave no file outside the
        // data folder.
        EXPECT_FALSE(fs::exists(f.box.path("evil"))) << row.name;
    }
}

// Downloads whose digest the manifest doesn't pin are checked against the digest their publisher
// publishes: Node.js's checksum list and the connector's release record.
TEST(Installer, UnpinnedDownloadsTakeThePublishersDigests)
{
    // Each case sets up publisher records and says which paths get fetched and which error, if
    // any, is expected.
    for (auto const& row : test::publisher_cases())
    {
        Fixture f;
        f.served.publish(row.arrange);
        // PublishersEnv points the installer at the server's publisher addresses for this scope.
        test::PublishersEnv publishers(f.served.publishers());
        auto r = f.install();
        // The exact fetched paths show which look-ups and downloads happened, in order.
        EXPECT_EQ(f.served.fetched_paths(), row.fetched) << row.name;
        if (!row.message)
        {
            ASSERT_TRUE(r) << row.name << ": " << r.error().message();
            EXPECT_EQ(f.events, AllNew) << row.name;
            EXPECT_EQ(r->at("node"), "v9.9.9") << row.name;
            EXPECT_EQ(r->at("connector"), "2026.10.5") << row.name;
            continue;
        }
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), *row.message) << row.name;
        ASSERT_FALSE(f.events.empty()) << row.name;
        // A refused download fails after its Downloading report, so no ready follows.
        EXPECT_TRUE(f.events.back().message.starts_with("Downloading")) << row.name;
        // A download refused after its look-up leaves nothing of the part behind.
        auto const part = f.events.back().part == "node" ? f.data.root / "runtime/node" : connector_path(f.data);
        EXPECT_FALSE(fs::exists(part)) << row.name;
    }
}

// The look-up names the program: the code-hosting service's API refuses requests without a user agent.
TEST(Installer, TheLookUpNamesTheProgram)
{
    Fixture f;
    f.served.publish();
    test::PublishersEnv publishers(f.served.publishers());
    ASSERT_TRUE(f.install());
    int looked_up = 0;
    for (auto const& request : f.served.server.requests())
    {
        if (request["path"] == test::PartsServer::ConnectorRecordPath)
        {
            ++looked_up;
            auto const head = request["head"].get<std::string>();
            // Header names are matched in lower case after CRLF, as the server records the head.
            EXPECT_NE(head.find("\r\nuser-agent: Tillgrove/"), std::string::npos) << head;
            EXPECT_NE(head.find("\r\naccept: application/vnd.github+json"), std::string::npos) << head;
        }
    }
    // The connector's release record is looked up exactly once per install.
    EXPECT_EQ(looked_up, 1);
}

TEST(Installer, DigestsCompareWithoutCase)
{
    Fixture f;
    // Upper-casing the pinned hex digest must still match the digest computed from the archive.
    for (auto& c : f.parts.node.sha256)
    {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto r = f.install();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("node"), "v9.9.9");
    // Different lengths never match, even when one is a prefix of the other.
    EXPECT_FALSE(digest_matches("abc", "abcd"));
}

TEST(Installer, TwoInstallsAtOnceRunOneAfterTheOther)
{
    Fixture f;
    // One io_context runs both installs as coroutines on the thread that calls io.run.
    net::io_context io;
    std::vector<std::string> seen;
    int finished = 0;
    for (char const* who : {"a", "b"})
    {
        core::spawn_reported(
            io,
            [&, who]() -> net::awaitable<void>
            {
                InstallProgressSink sink = [&, who](InstallProgress const& p)
                {
                    seen.push_back(std::string(who) + ": " + p.message);
                };
                InstallOptions const options{f.pool.get_executor()};
                // Both installs share the data folder, so its install lock makes them take turns.
                auto r = co_await install_parts(f.data, f.parts, sink, options);
                EXPECT_TRUE(r) << (r ? "" : r.error().message());
                ++finished;
            },
            "install");
    }
    io.run();
    ASSERT_EQ(finished, 2);
    // Nine reports in all: six from a fresh install and three from a current one.
    ASSERT_EQ(seen.size(), AllNew.size() + AllCurrent.size());
    // The first to take the lock does everything; the other then finds everything current.
    auto const first = seen.front().substr(0, 3);
    auto const second = first == "a: " ? std::string("b: ") : std::string("a: ");
    for (std::size_t i = 0; i < AllNew.size(); ++i)
    {
        EXPECT_EQ(seen[i], first + AllNew[i].message);
    }
    for (std::size_t i = 0; i < AllCurrent.size(); ++i)
    {
        EXPECT_EQ(seen[AllNew.size() + i], second + AllCurrent[i].message);
    }
    // Still two fetches in total: the second install downloads nothing.
    EXPECT_EQ(f.fetches(), 2u);
}

// Another process installing into the same data folder (a second window, say) holds the folder's
// install lock: this install waits for it without touching anything, then runs.
TEST(Installer, WaitsForAnotherProcessHoldingTheFoldersInstallLock)
{
    Fixture f;
    // The folder must exist before flock can create install.lock inside it.
    fs::create_directories(f.data.root);
    auto const held = f.box.path("held");
    auto const hold = f.box.path("hold");
    f.box.write("hold", "");
    test::ChildProcess::Options holding;
    // flock holds install.lock while the shell touches held, then loops until hold is deleted, so
    // the test decides when the lock is released.
    holding.argv = {"flock",
                    (f.data.root / "install.lock").string(),
                    "sh",
                    "-c",
                    "touch '" + held.string() + "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done"};
    auto holder = test::ChildProcess::start(holding);
    ASSERT_TRUE(holder) << holder.error().message;
    // Waiting for held makes sure the lock is taken before the install starts.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(held); }, 10s));

    std::optional<base::Result<InstalledVersions, InstallError>> result;
    // The install runs on its own thread because it blocks until the lock is free.
    std::thread installing([&] { result = f.install(); });
    // A second of waiting; any report, fetch or runtime folder in that time would mean the install
    // went ahead under the other process's lock.
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.events.empty()) << "the install began while another process held the lock";
    }
    EXPECT_EQ(f.fetches(), 0u);
    EXPECT_FALSE(fs::exists(f.data.root / "runtime"));

    // Deleting hold ends the shell loop, flock exits and frees the lock, and the install goes on.
    fs::remove(hold);
    installing.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
    EXPECT_EQ(f.events, AllNew);
}

TEST(Installer, TextHelpers)
{
    struct TailRow
    {
        char const* name;
        char const* text;
        char const* tail;
    };
    // error_tail keeps the last three lines, turning CRLF into LF, keeping a lone CR and dropping
    // the final break; an earlier npm code line is put before them, and appears once if already
    // among them.
    std::array<TailRow, 8> const tails{{
        {"last three of four", "a\nb\nc\nd\n", "b\nc\nd"},
        {"crlf and no final break", "a\r\nb\r\nc", "a\nb\nc"},
        {"empty middle line kept", "x\n\ny\n", "x\n\ny"},
        {"nothing", "", ""},
        {"lone carriage return stays", "a\rb\n", "a\rb"},
        {"npm's code line leads the last three",
         "npm error code ERESOLVE\nnpm error ERESOLVE unable to resolve dependency tree\nnpm error While resolving: x\n"
         "npm error Found: y\nnpm error For a full report see:\nnpm error /r/eresolve-report.txt\n"
         "npm error A complete log of this run can be found in: /r/debug-0.log\n",
         "npm error code ERESOLVE\nnpm error For a full report see:\nnpm error /r/eresolve-report.txt\n"
         "npm error A complete log of this run can be found in: /r/debug-0.log"},
        {"older npm's code line",
         "npm ERR! code E404\nnpm ERR! 404 Not Found\nb\nc\nd\n",
         "npm ERR! code E404\nb\nc\nd"},
        {"a code line among the last three once", "a\nnpm error code E1\nb\nc\n", "npm error code E1\nb\nc"},
    }};
    for (auto const& row : tails)
    {
        EXPECT_EQ(error_tail(row.text), row.tail) << row.name;
    }

    struct PathRow
    {
        char const* name;
        std::optional<std::string_view> current;
        bool windows;
        char const* expected;
    };
    // npm_path_list puts the given folder first, joined with ':' or, on Windows, ';'; an unset or
    // empty PATH gives the folder alone, and existing entries, quoted ones too, pass through
    // unchanged.
    std::array<PathRow, 5> const paths{{
        {"linux", "/usr/bin:/bin", false, "/n:/usr/bin:/bin"},
        {"linux unset", std::nullopt, false, "/n"},
        {"linux empty", "", false, "/n"},
        {"windows", "C:\\a;C:\\b", true, "/n;C:\\a;C:\\b"},
        {"windows quoted entry with a semicolon", "\"C:\\x;y\";C:\\b", true, "/n;\"C:\\x;y\";C:\\b"},
    }};
    for (auto const& row : paths)
    {
        EXPECT_EQ(npm_path_list("/n", row.current, row.windows), row.expected) << row.name;
    }
}

} // namespace
} // namespace tillgrove::services
