// The setup checks and their fixes through the window's dispatcher: the real gate for the gate's
// switches and phones, parts served on loopback for the parts, the supervisor's real request and
// status files for the services, the stand-in site for the internet.
#include <array>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "services/labels.h"
#include "services/service_manager.h"
#include "services/supervisor_files.h"
#include "support/parts_server.h"
#include "support/platform_stand_in.h"
#include "support/window_app.h"
#include "window/checks.h"
#include "window/gate_client.h"
#include "window/requirements.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The site answers, so the first check depends only on this machine.
struct Site
{
    // The site answers 200 on /up, so the internet part of the checks passes.
    test::PlatformStandIn site{json{{"rules", json::array({{{"path", "/up"}, {"status", 200}}})}}};
    // This member is declared after site, because members are built in declaration order and this
    // line reads site's origin.
    test::ScopedEnv api{"TILLGROVE_API", site.origin() + "/api"};
};

// A window App whose service manager is the real one over the data folder's supervisor folder.
struct RealServicesApp
{
    // The io_context and the sandbox come first, since services and app below take the executor
    // and sandbox paths during construction.
    boost::asio::io_context io;
    test::Sandbox sandbox;
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
    std::shared_ptr<test::FakePlatform> platform = std::make_shared<test::FakePlatform>();
    // This is the real manager over the sandbox's supervisor folder. Restarts become request
    // files, and running states come from the supervisor's status file.
    std::shared_ptr<services::SupervisorServiceManager> services =
        std::make_shared<services::SupervisorServiceManager>(sandbox.path("supervisor"), sandbox.root());
    test::RecordingSink events;
    App app{io.get_executor(), core::DataDir{sandbox.root()}, platform, services, secrets, events};

    // Each call builds a fresh dispatcher and queues the command, then runs the io_context until
    // it has no work left. restart() is needed because the previous run left the context stopped.
    // If the answer handler never ran, the result is a failed "no answer".
    core::CommandAnswer invoke(std::string const& name, json args = nullptr)
    {
        auto dispatcher = make_command_dispatcher(app, io.get_executor());
        std::optional<core::CommandAnswer> answer;
        EXPECT_TRUE(dispatcher->dispatch(name, std::move(args), [&](core::CommandAnswer a) { answer = std::move(a); }));
        io.restart();
        io.run();
        return answer.value_or(core::CommandAnswer{false, "no answer"});
    }

    // This is the path of the restart request file the supervisor reads for one service label,
    // such as supervisor/requests/restart-<label>.
    fs::path request(std::string const& label) const { return sandbox.path("supervisor/requests/restart-" + label); }
};

// A successful answer is parsed into its rows, and the row count must be eleven. A failed answer
// gives an empty array instead of a parse error, so later lookups fail the test softly.
json checks_of(core::CommandAnswer const& answer)
{
    EXPECT_TRUE(answer.ok) << answer.text;
    auto rows = answer.ok ? json::parse(answer.text) : json::array();
    EXPECT_EQ(rows.size(), 11u);
    return rows;
}

// This searches the rows by exact id. A missing id records a failure and returns null, so the
// caller's comparisons fail without stopping the test.
json row_of(json const& rows, std::string const& id)
{
    for (auto const& row : rows)
    {
        if (row["id"] == id)
        {
            return row;
        }
    }
    ADD_FAILURE() << "no check " << id;
    return nullptr;
}

// Detail and fix are joined as "detail | fix", with "null" when there is no fix. For example, a
// stopped engine gives "Stopped | Restart".
std::string brief(json const& row)
{
    return row["detail"].get<std::string>() + " | " + (row["fix"].is_null() ? "null" : row["fix"].get<std::string>());
}

// This is the default manifest with its git part removed, so git does not appear among the parts
// the check reports.
services::Parts parts_without_git()
{
    auto parts = services::parts_manifest();
    parts.git.reset();
    return parts;
}

TEST(ChecksAll, AFreshComputerWithoutTokenOrGate)
{
    Site site;
    test::WindowApp w;
    // HOME points into the sandbox, so the agent check finds nothing installed.
    test::ScopedEnv home("HOME", w.sandbox.path("home").string());
    w.app.parts_manifest = parts_without_git;
    // A gate port without a control key: no client, so no gate status.
    w.app.state.gate_port = test::free_port();

    auto const answer = w.invoke("checks_all");
    // ordered_json keeps the order of the keys, so each row's dump() can be compared with the
    // expected strings exactly.
    auto const rows = nlohmann::ordered_json::parse(answer.text);
    // The expected rows follow the machine row: expected[i] is compared with rows[i + 1] for the
    // ten rows after it.
    std::array<char const*, 11> const expected{
        R"({"id":"parts","label":"Tillgrove's parts","ok":false,"detail":"Not the tested version: node, connector, engine, viewer","fix":"Reinstall","optional":false})",
        R"({"id":"agent","label":"Coding agent","ok":false,"detail":"Not installed","fix":"Install","optional":false})",
        R"({"id":"projects","label":"Projects folder","ok":false,"detail":"No folder chosen, or it was moved","fix":"Choose a folder","optional":false})",
        R"({"id":"engine","label":"Engine","ok":false,"detail":"Stopped","fix":"Restart","optional":false})",
        R"({"id":"gate","label":"Helper","ok":false,"detail":"Stopped","fix":"Restart","optional":false})",
        R"({"id":"connector","label":"Connector","ok":false,"detail":"Stopped","fix":"Restart","optional":false})",
        R"({"id":"address","label":"Your address","ok":false,"detail":"No address yet","fix":"Get my address","optional":false})",
        R"({"id":"phones","label":"Phones","ok":false,"detail":"No phone connected yet","fix":"Connect a phone","optional":false})",
        R"({"id":"awake","label":"Keep awake on power","ok":true,"detail":"On","fix":null,"optional":false})",
        R"({"id":"account","label":"Tillgrove account","ok":false,"detail":"Signed out","fix":"Sign in again","optional":false})",
    };
    ASSERT_EQ(rows.size(), 11u);
    // rows[0] depends on this computer, so it is checked separately below.
    for (std::size_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(rows[i + 1].dump(), expected[i]);
    }
    // The first check sums up this machine's requirements; it never offers a fix.
    auto const reqs = requirements(w.sandbox.root(), true);
    auto const unmet = std::find_if(reqs.begin(), reqs.end(), [](Requirement const& r) { return !r.ok; });
    EXPECT_EQ(rows[0]["id"], "mac");
    EXPECT_EQ(rows[0]["label"], "This computer");
    EXPECT_EQ(rows[0]["ok"], unmet == reqs.end());
    EXPECT_EQ(rows[0]["detail"], unmet == reqs.end() ? "Can run Tillgrove" : unmet->detail);
    EXPECT_EQ(rows[0]["fix"], nullptr);
    // Without a token no probe goes out, and the checks change nothing.
    EXPECT_TRUE(dynamic_cast<test::FakePlatform&>(*w.platform).calls.empty());
    // Reading the checks never creates state.json.
    EXPECT_FALSE(fs::exists(w.sandbox.path("state.json")));
}

TEST(ChecksAll, TheFirstUnmetRequirementSpeaksForThisComputer)
{
    // The API points at a free port with nothing listening, and the ASSERT_NE below makes sure at
    // least one requirement is unmet before the machine row is compared.
    test::ScopedEnv api("TILLGROVE_API", "http://127.0.0.1:" + std::to_string(test::free_port()));
    test::WindowApp w;
    auto const reqs = requirements(w.sandbox.root(), false);
    auto const unmet = std::find_if(reqs.begin(), reqs.end(), [](Requirement const& r) { return !r.ok; });
    ASSERT_NE(unmet, reqs.end());
    auto const mac = row_of(checks_of(w.invoke("checks_all")), "mac");
    // The machine row never offers a fix, so its brief always ends in " | null".
    EXPECT_EQ(brief(mac), unmet->detail + " | null");
    EXPECT_EQ(mac["ok"], false);
}

TEST(ChecksAll, TheAddressRule)
{
    Site site;
    struct Row
    {
        char const* name;
        bool token;
        bool computer;
        std::optional<core::PlatformResult<core::Probe>> probe;
        char const* address;
        char const* account;
    };
    // A probe is made only when there is both a token and a computer id, and its result sets the
    // address row. The account row follows only whether a token is stored: even a refused probe
    // leaves it "Signed in".
    std::array<Row, 5> const rows{{
        {"no computer", true, false, std::nullopt, "No address yet | Get my address", "Signed in | null"},
        {"reachable",
         true,
         true,
         core::Probe{true, 200},
         "Answers from outside your network | null",
         "Signed in | null"},
        {"not reachable",
         true,
         true,
         core::Probe{false, 502},
         "Doesn't answer from outside your network | Restart connector",
         "Signed in | null"},
        {"token refused",
         true,
         true,
         tl::unexpected(core::PlatformError{core::PlatformErrorKind::SignedOut, 0, {}}),
         "You're signed out. Sign in again. | Restart connector",
         "Signed in | null"},
        {"no token", false, true, std::nullopt, "No address yet | Get my address", "Signed out | Sign in again"},
    }};
    for (auto const& row : rows)
    {
        auto platform = std::make_shared<test::FakePlatform>();
        if (row.probe)
        {
            // This queues the one probe result the platform returns. A row without one expects no
            // call.
            platform->probes.push_back(*row.probe);
        }
        test::WindowApp w(platform);
        if (row.token)
        {
            w.secrets->entries["platform-token"] = "tok";
        }
        if (row.computer)
        {
            w.app.state.computer_id = "c-9";
        }
        auto const checks = checks_of(w.invoke("checks_all"));
        EXPECT_EQ(brief(row_of(checks, "address")), row.address) << row.name;
        EXPECT_EQ(brief(row_of(checks, "account")), row.account) << row.name;
        // The recorded call names the stored token and computer id, as in "probe tok c-9".
        EXPECT_EQ(platform->calls, row.probe ? std::vector<std::string>{"probe tok c-9"} : std::vector<std::string>{})
            << row.name;
    }
}

// The address rule once more, with the platform client asking the stand-in platform service over HTTP.
TEST(ChecksAll, TheAddressProbeAsThePlatformServiceAnswersIt)
{
    struct Row
    {
        char const* name;
        json answer;
        char const* address;
    };
    std::array<Row, 3> const rows{{
        {"reachable", {{"json", {{"status", 200}, {"reachable", true}}}}, "Answers from outside your network | null"},
        {"not reachable",
         {{"json", {{"status", 502}, {"reachable", false}}}},
         "Doesn't answer from outside your network | Restart connector"},
        {"the token refused", {{"status", 401}}, "You're signed out. Sign in again. | Restart connector"},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row adds its own answer for the probe path beside the /up rule, and builds a new
        // service, so the requests counted below belong to this row only.
        auto probe = row.answer;
        probe["path"] = "/api/computers/c-9/probe";
        test::PlatformStandIn service{json{{"rules", json::array({{{"path", "/up"}, {"status", 200}}, probe})}}};
        test::ScopedEnv api{"TILLGROVE_API", service.origin() + "/api"};
        // The client is built from the variable just set, so it sends its requests to this row's
        // service.
        auto client = core::platform_from_env();
        ASSERT_TRUE(client);
        test::WindowApp w(*client);
        w.secrets->entries["platform-token"] = "tok-9";
        w.app.state.computer_id = "c-9";
        EXPECT_EQ(brief(row_of(checks_of(w.invoke("checks_all")), "address")), row.address);

        // Only requests to the probe path are kept; those to /up are ignored.
        std::vector<json> probes;
        for (auto const& r : service.requests())
        {
            if (r["path"] == "/api/computers/c-9/probe")
            {
                probes.push_back(r);
            }
        }
        // Exactly one GET must arrive, carrying the stored token as a bearer authorization header.
        // A 401 answer is what turns into the signed-out sentence.
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0]["method"], "GET");
        EXPECT_NE(probes[0]["headers"].dump().find(R"(["authorization","Bearer tok-9"])"), std::string::npos)
            << probes[0]["head"];
    }
}

TEST(ChecksAll, TheProjectsFolderMustBeAFolderThatIsThere)
{
    Site site;
    test::Sandbox files;
    // "gone" is made and then removed, which leaves a path that no longer exists. "link" is a
    // directory symlink to Code.
    fs::create_directory(files.path("Code"));
    fs::create_directory(files.path("gone"));
    fs::create_directory_symlink(files.path("Code"), files.path("link"));
    files.write("file", "x");
    fs::remove(files.path("gone"));
    struct Row
    {
        char const* name;
        std::optional<fs::path> dir;
        std::string expected;
    };
    std::string const missing = "No folder chosen, or it was moved | Choose a folder";
    std::array<Row, 5> const rows{{
        {"none chosen", std::nullopt, missing},
        {"a folder", files.path("Code"), files.path("Code").string() + " | null"},
        {"a link to a folder", files.path("link"), files.path("link").string() + " | null"},
        {"a file", files.path("file"), missing},
        {"deleted", files.path("gone"), missing},
    }};
    // A chosen path counts only while it is a directory, and a symlink to one counts too. The
    // detail is the path as stored, not its target, and a file counts the same as no choice.
    for (auto const& row : rows)
    {
        test::WindowApp w;
        w.app.state.projects_dir = row.dir;
        EXPECT_EQ(brief(row_of(checks_of(w.invoke("checks_all")), "projects")), row.expected) << row.name;
    }
}

TEST(ChecksAll, ServicesRunOnlyWhileTheSupervisorsStatusIsFresh)
{
    Site site;
    auto const labels = services::service_labels();
    struct Row
    {
        char const* name;
        std::int64_t age; // seconds before the moment the status is written
        std::map<std::string, bool> running;
        std::array<char const*, 3> engine_gate_connector;
    };
    // A fresh status reports each label as written, and a minute-old one reports every service
    // stopped. A status dated a minute ahead is still read, so time stamps in the future count as
    // fresh here.
    std::array<Row, 3> const rows{{
        {"fresh",
         0,
         {{labels.engine, true}, {labels.gate, false}, {labels.connector, true}},
         {"Running", "Stopped", "Running"}},
        {"a minute old",
         60,
         {{labels.engine, true}, {labels.gate, true}, {labels.connector, true}},
         {"Stopped", "Stopped", "Stopped"}},
        {"in the future", -60, {{labels.gate, true}}, {"Stopped", "Running", "Stopped"}},
    }};
    for (auto const& row : rows)
    {
        RealServicesApp r;
        // The age counts from here, not from before the rows' set-up: a slow set-up leaves "fresh" fresh.
        auto const now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The status is written with a time stamp of now minus the row's age, so a negative age
        // puts it in the future.
        ASSERT_TRUE(services::write_supervisor_status(r.sandbox.path("supervisor"),
                                                      {static_cast<std::uint64_t>(now - row.age), row.running, {}}));
        auto const checks = checks_of(r.invoke("checks_all"));
        std::array<char const*, 3> const ids{"engine", "gate", "connector"};
        for (std::size_t i = 0; i < 3; ++i)
        {
            auto const check = row_of(checks, ids[i]);
            EXPECT_EQ(check["detail"], row.engine_gate_connector[i]) << row.name << " " << ids[i];
            // Each stopped service offers "Restart", and each running one offers no fix.
            EXPECT_EQ(check["fix"], check["ok"] == true ? json(nullptr) : json("Restart")) << row.name;
        }
    }
}

// The real gate with keep_awake off, signed_out on and two phones; then the fix turns keep-awake on.
TEST(ChecksAll, ReadsTheGatesSwitchesAndPhones)
{
    Site site;
    std::string const key(64, 'k');
    test::Sandbox gate_data;
    auto const port = test::free_port();
    gate_data.write("state.json", R"({"gate_port":)" + std::to_string(port) + "}");
    // The gate's switches are stored on disk with keep_awake off and signed_out on. The checks
    // read them back as "Off | Turn on" and "Signed out".
    gate_data.write("gate.json", R"({"paused":false,"signed_out":true,"keep_awake":false})");
    std::string const digest(64, 'a');
    // Both phones share one digest. The phones row lists their names in file order, not by
    // added_at, and keeps markup in a name as it is.
    gate_data.write("phones.json",
                    R"([{"id":"00000000000000b2","name":"Work phone","key_sha256":")" + digest +
                        R"(","added_at":1700000100,"last_seen":null},)"
                        R"({"id":"00000000000000a1","name":"<b>Tablet</b>","key_sha256":")" +
                        digest + R"(","added_at":1700000000,"last_seen":1700000500}])");
    test::GateProcess gate(gate_data.root(), {{"control-key", key}, {"engine-password", "pw"}});
    ASSERT_TRUE(gate.wait_listening(port, 30s)) << gate.stderr_text();

    test::WindowApp w;
    w.secrets->entries["control-key"] = key;
    w.secrets->entries["platform-token"] = "tok";
    w.app.state.gate_port = port;
    auto checks = checks_of(w.invoke("checks_all"));
    EXPECT_EQ(brief(row_of(checks, "phones")), "Work phone, <b>Tablet</b> | null");
    EXPECT_EQ(brief(row_of(checks, "awake")), "Off | Turn on");
    // The gate's signed_out switch wins over the stored token: the account row is signed out even
    // though a token is set.
    EXPECT_EQ(brief(row_of(checks, "account")), "Signed out | Sign in again");

    // The awake fix switches keep-awake at the gate and opens no step, and the next checks read it
    // back as on.
    EXPECT_EQ(w.invoke("checks_fix", {{"id", "awake"}}).text, R"({"open_step":null})");
    checks = checks_of(w.invoke("checks_all"));
    EXPECT_EQ(brief(row_of(checks, "awake")), "On | null");

    // With the gate gone the fix fails with the gate client's sentence.
    gate.stop();
    EXPECT_EQ(w.invoke("checks_fix", {{"id", "awake"}}).text, GateDown);
    checks = checks_of(w.invoke("checks_all"));
    EXPECT_EQ(brief(row_of(checks, "awake")), "On | null");
    EXPECT_EQ(brief(row_of(checks, "account")), "Signed in | null");
    EXPECT_EQ(brief(row_of(checks, "phones")), "No phone connected yet | Connect a phone");
}

TEST(ChecksFix, StepsAndRefusals)
{
    struct Row
    {
        char const* id;
        bool ok;
        char const* answer;
    };
    // Fixes that need the user answer the step to open. Ids are matched exactly, so a different
    // case or a trailing space is refused like "mac" and an empty id.
    std::array<Row, 8> const rows{{
        {"phones", true, R"({"open_step":"phone"})"},
        {"account", true, R"({"open_step":"sign-in"})"},
        {"projects", true, R"({"open_step":"projects"})"},
        {"address", true, R"({"open_step":"address"})"},
        {"mac", false, NothingToFix},
        {"", false, NothingToFix},
        {"Engine", false, NothingToFix},
        {"screen ", false, NothingToFix},
    }};
    for (auto const& row : rows)
    {
        test::WindowApp w;
        auto const answer = w.invoke("checks_fix", {{"id", row.id}});
        EXPECT_EQ(answer.ok, row.ok) << row.id;
        EXPECT_EQ(answer.text, row.answer) << row.id;
        // None of these fixes restarts a service, calls the desktop or saves the state.
        EXPECT_TRUE(w.services->restarts.empty()) << row.id;
        EXPECT_TRUE(w.desktop.calls().empty()) << row.id;
        EXPECT_FALSE(fs::exists(w.sandbox.path("state.json"))) << row.id;
    }
    test::WindowApp w;
    // A non-string id fails argument parsing with this message before any fix runs.
    EXPECT_EQ(w.invoke("checks_fix", {{"id", 7}}).text,
              "invalid args `id` for command `checks_fix`: invalid type: integer `7`, expected a string");
}

TEST(ChecksFix, RestartsLeaveARequestForTheSupervisor)
{
    auto const labels = services::service_labels();
    struct Row
    {
        char const* id;
        std::string label;
    };
    // The address fix restarts the connector, just as the connector fix does.
    std::array<Row, 4> const rows{{
        {"engine", labels.engine},
        {"gate", labels.gate},
        {"connector", labels.connector},
        {"address", labels.connector},
    }};
    for (auto const& row : rows)
    {
        RealServicesApp r;
        r.app.state.computer_id = "c-1";
        EXPECT_EQ(r.invoke("checks_fix", {{"id", row.id}}).text, R"({"open_step":null})") << row.id;
        EXPECT_TRUE(fs::exists(r.request(row.label))) << row.id;
        // Each fix leaves exactly one request file, so no fix asks for restarts beyond its own
        // service.
        EXPECT_EQ(std::distance(fs::directory_iterator(r.sandbox.path("supervisor/requests")), {}), 1) << row.id;
    }
    // A request that can't be written answers the system's text.
    RealServicesApp r;
    // A plain file named "supervisor" blocks creating the requests folder, and the answer is the
    // system's error text.
    r.sandbox.write("supervisor", "");
    EXPECT_EQ(r.invoke("checks_fix", {{"id", "gate"}}).text, "Not a directory");
}

TEST(ChecksFix, ScreenOpensTheSharingPane)
{
    test::WindowApp w;
    // The screen fix opens the Sharing settings URL through the desktop and opens no step.
    EXPECT_EQ(w.invoke("checks_fix", {{"id", "screen"}}).text, R"({"open_step":null})");
    w.desktop.open_error = "Operation not supported";
    // When the open fails, the answer is the desktop's error text. Both attempts are recorded with
    // the same URL.
    EXPECT_EQ(w.invoke("checks_fix", {{"id", "screen"}}).text, "Operation not supported");
    EXPECT_EQ(w.desktop.calls(),
              std::vector<std::string>(2, "open_url x-apple.systempreferences:com.apple.Sharing-Settings.extension"));
}

TEST(ChecksFix, AgentAnswersTheInstallsSentence)
{
    test::WindowApp w;
    test::ScopedEnv home("HOME", w.sandbox.path("home").string());
    // No Node.js in the data folder: npm can't start.
    auto const answer = w.invoke("checks_fix", {{"id", "agent"}});
    EXPECT_FALSE(answer.ok);
    // With no Node.js in the data folder the install fails, and the answer puts a fixed sentence
    // in front of the cause.
    EXPECT_TRUE(answer.text.starts_with("Couldn't install the coding agent: ")) << answer.text;
}

// Parts served on loopback; the real request files show which restarts were asked for.
TEST(ChecksFix, PartsReinstallsThenRestartsWhenThereIsAnAddress)
{
    Site site;
    test::PartsServer served;
    auto const labels = services::service_labels();

    RealServicesApp r;
    test::ScopedEnv home("HOME", r.sandbox.path("home").string());
    // The manifest points at the parts served on loopback, so the reinstall downloads from there.
    r.app.parts_manifest = [&served]
    {
        return served.parts;
    };
    EXPECT_EQ(brief(row_of(checks_of(r.invoke("checks_all")), "parts")),
              "Not the tested version: node, connector, engine, viewer | Reinstall");

    // Without an address: installed, progress reported, nothing restarted.
    EXPECT_EQ(r.invoke("checks_fix", {{"id", "parts"}}).text, R"({"open_step":null})");
    EXPECT_FALSE(fs::exists(r.sandbox.path("supervisor/requests")));
    auto const events = r.events.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "install-progress");
    // Each progress event carries a message and a part. Here Node's download comes first and the
    // engine being ready comes last.
    EXPECT_EQ(events.front().second.dump(), R"({"message":"Downloading Node","part":"node"})");
    EXPECT_EQ(events.back().second.dump(), R"({"message":"Engine ready","part":"engine"})");
    EXPECT_EQ(brief(row_of(checks_of(r.invoke("checks_all")), "parts")), "The tested versions | null");
    // Reinstalling the parts records no setup step.
    EXPECT_TRUE(r.app.state.steps_done.empty());

    // With an address and everything current: nothing fetched, the three restarts asked for.
    r.app.state.computer_id = "c-1";
    // The fetch count is taken before the fix, so the fix can be shown to download nothing when
    // every part is already current.
    auto const fetched = served.fetches();
    EXPECT_EQ(r.invoke("checks_fix", {{"id", "parts"}}).text, R"({"open_step":null})");
    EXPECT_EQ(served.fetches(), fetched);
    for (auto const& label : {labels.engine, labels.gate, labels.connector})
    {
        EXPECT_TRUE(fs::exists(r.request(label))) << label;
    }

    // The engine's request failing stops the fix before the gate's and the connector's.
    fs::remove_all(r.sandbox.path("supervisor/requests"));
    // A directory where the engine's request file goes makes that write fail. The error ends the
    // fix before the gate's and the connector's requests.
    fs::create_directories(r.request(labels.engine));
    EXPECT_EQ(r.invoke("checks_fix", {{"id", "parts"}}).text, "Is a directory");
    EXPECT_FALSE(fs::exists(r.request(labels.gate)));
    EXPECT_FALSE(fs::exists(r.request(labels.connector)));

    // No requests folder can be made: the system's text, no request at all.
    fs::remove_all(r.sandbox.path("supervisor/requests"));
    // A file at supervisor/requests means the folder can't be made, so the fix answers the
    // system's text.
    r.sandbox.write("supervisor/requests", "");
    EXPECT_EQ(r.invoke("checks_fix", {{"id", "parts"}}).text, "Not a directory");
}

TEST(ChecksFix, PartsAsksForRestartsInOrderAndNoneAfterAFailedInstall)
{
    test::PartsServer served;
    auto const labels = services::service_labels();
    test::WindowApp w;
    w.app.parts_manifest = [&served]
    {
        return served.parts;
    };
    w.app.state.computer_id = "c-1";
    EXPECT_EQ(w.invoke("checks_fix", {{"id", "parts"}}).text, R"({"open_step":null})");
    // With a computer id, restarts are asked for in this order: engine, gate, connector.
    EXPECT_EQ(w.services->restarts, (std::vector<std::string>{labels.engine, labels.gate, labels.connector}));

    test::WindowApp damaged;
    damaged.app.parts_manifest = [&served]
    {
        auto parts = served.parts;
        // Node's checksum is changed here, so the install answers the damaged-download sentence
        // and asks for no restart.
        parts.node.sha256 = std::string(64, '0');
        return parts;
    };
    damaged.app.state.computer_id = "c-1";
    EXPECT_EQ(damaged.invoke("checks_fix", {{"id", "parts"}}).text,
              "The Node download was damaged or changed. Try again.");
    EXPECT_TRUE(damaged.services->restarts.empty());
}

} // namespace
} // namespace tillgrove::window
