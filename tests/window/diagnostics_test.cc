#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_info.h"
#include "services/labels.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/diagnostics.h"

namespace tillgrove::window
{
namespace
{

// What Python's own zip reader sees in an archive: each entry's name, method, time, mode, system and
// text, so the test checks the file as another program reads it.
nlohmann::json read_zip(std::filesystem::path const& archive)
{
    auto const command = std::string("python3 -c '") +
                         "import json,sys,zipfile\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "print(json.dumps({\"ok\":z.testzip() is None,\"comment\":z.comment.decode(),"
                         "\"entries\":[{\"name\":i.filename,\"method\":i.compress_type,\"time\":list(i.date_time),"
                         "\"mode\":i.external_attr>>16,\"system\":i.create_system,"
                         "\"text\":z.read(i).decode()} for i in z.infolist()]}))' '" +
                         archive.string() + "'";
    std::string out;
    if (auto* pipe = ::popen(command.c_str(), "r"))
    {
        std::array<char, 4096> buffer{};
        while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        {
            out.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    return nlohmann::json::parse(out, nullptr, false);
}

std::string numbered_lines(int count, char const* ending)
{
    std::string out;
    for (int i = 1; i <= count; ++i)
    {
        out += "line " + std::to_string(i) + ending;
    }
    return out;
}

TEST(Diagnostics, LogTail)
{
    struct Row
    {
        char const* name;
        std::string text;
        std::string tail;
    };
    std::string last500;
    for (int i = 2; i <= 501; ++i)
    {
        last500 += "line " + std::to_string(i) + "\n";
    }
    Row const rows[] = {
        {"empty", "", ""},
        {"501 lines keep the last 500", numbered_lines(501, "\n"), last500},
        {"carriage returns before line feeds go", "a\r\nb\r\nc\r\n", "a\nb\nc\n"},
        {"a last line without a line feed gains one", "a\nb", "a\nb\n"},
        {"a lone carriage return stays in its line", "a\rb\n", "a\rb\n"},
        {"empty lines count", "\n\n", "\n\n"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(log_tail(row.text), row.tail) << row.name;
    }
}

TEST(Diagnostics, WhichFilesAreLogs)
{
    struct Row
    {
        char const* name;
        bool log;
    };
    Row const rows[] = {
        {"engine.log", true},
        {"gate.log", true},
        {"a.b.log", true},
        {"old.LOG", false},
        {"engine.log.1", false},
        {".log", false},
        {"notes.txt", false},
        {"log", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(is_log_file(std::filesystem::path("/data/logs") / row.name), row.log) << row.name;
    }
}

TEST(Diagnostics, Redaction)
{
    struct Row
    {
        char const* name;
        std::string text;
        std::string redacted;
    };
    std::string const twenty = "abcdefghijABCDEFGHIJ";
    Row const rows[] = {
        {"phone key", "key tgk_abc-DEF_9 used", "key [hidden] used"},
        {"a whole web token is one mark", "Bearer eyJhbGciOi.eyJzdWIi.sig-nature_1 ok", "Bearer [hidden] ok"},
        {"base64 JSON", "eyJ" + twenty + " end", "[hidden] end"},
        {"the agent key prefix inside a word", "disk-usage sk-ant-api03-x", "di[hidden] [hidden]"},
        {"number, bar and twenty letters", "12|" + twenty, "[hidden]"},
        {"nineteen letters stay", "12|" + twenty.substr(1), "12|" + twenty.substr(1)},
        {"word characters of any script", "tgk_ключ-é1 x", "[hidden] x"},
        {"addresses and ids stay", "ana@example.com c-123 host.example", "ana@example.com c-123 host.example"},
        {"stored credentials", "control 0123456789abcdef password Xy12Zw34Qp", "control [hidden] password [hidden]"},
        {"a short stored value stays", "the agent key e is too short to hide", "the agent key e is too short to hide"},
        {"a hexadecimal value in upper case", "CONTROL 0123456789ABCDEF", "CONTROL [hidden]"},
        {"a value in base64", "WHkxMlp3MzRRcA==", "[hidden]A=="},
        {"a value at the end of a longer base64 text", "Basic dXNlcjpYeTEyWnczNFFw", "Basic dXNlcjp[hidden]"},
        {"a value one byte into a base64 text", "YVh5MTJadzM0UXAh", "YV[hidden]Ah"},
        {"a value in base64url", "t=TG8-bmc_VmE-bHVl;", "t=[hidden];"},
        {"the same value in standard base64", "TG8+bmc/VmE+bHVl", "[hidden]"},
        {"a value in base64url without its padding", "t=az5qP20-bj9vfnA;", "t=[hidden]A;"},
        {"a value's bytes in lower-case hex", "pw 587931325a7733345170.", "pw [hidden]."},
        {"a value's bytes in upper-case hex", "pw 587931325A7733345170.", "pw [hidden]."},
        {"percent-encoded with upper-case digits", "?p=sl%2Fsh%2Bqu%22te%20%C3%A9&x=1", "?p=[hidden]&x=1"},
        {"form-encoded with lower-case digits", "p=sl%2fsh%2bqu%22te+%c3%a9", "p=[hidden]"},
        {"every character percent-encoded", "%58%79%31%32%5A%77%33%34%51%70", "[hidden]"},
        {"JSON-escaped with an escaped slash and a \\u escape",
         R"({"pw":"sl\/sh+qu\"te \u00E9"})",
         R"({"pw":"[hidden]"})"},
        {"JSON-escaped as a serializer writes it", R"({"pw":"sl/sh+qu\"te é"})", R"({"pw":"[hidden]"})"},
        {"every character as a \\u escape",
         R"(\u0058\u0079\u0031\u0032\u005a\u0077\u0033\u0034\u0051\u0070)",
         "[hidden]"},
        {"a percent-encoded value cut short stays", "sl%2Fsh%2Bqu%22te%20%C3", "sl%2Fsh%2Bqu%22te%20%C3"},
        {"an escape of another character stays", "Xy12Zw34Q%71", "Xy12Zw34Q%71"},
    };
    // The agent key "e" would take every "e" if it were hidden.
    auto const forms =
        hidden_forms({"0123456789abcdef", "Xy12Zw34Qp", "e", "sl/sh+qu\"te \u00e9", "Lo>ng?Va>lue", "k>j?m>n?o~p"});
    for (auto const& row : rows)
    {
        EXPECT_EQ(redact(row.text, forms), row.redacted) << row.name;
    }
}

TEST(Diagnostics, SummaryKeysInByteOrder)
{
    DiagnosticsSummary down{"0.2.0", std::nullopt, false, true, false};
    EXPECT_EQ(summary_json(down).dump(2),
              "{\n  \"app_version\": \"0.2.0\",\n  \"gate\": null,\n  \"services\": {\n    \"connector\": false,\n"
              "    \"engine\": true,\n    \"gate\": false\n  }\n}");

    DiagnosticsSummary up{"0.2.0", GateSummary{true, false, {"B", "A"}, true}, true, true, true};
    EXPECT_EQ(summary_json(up)["gate"].dump(),
              R"({"keep_awake":true,"paused":false,"phones":["B","A"],"signed_out":true})");
}

TEST(Diagnostics, ArchiveEntriesAndRedaction)
{
    test::Sandbox data;
    test::Sandbox out;
    std::filesystem::create_directories(data.path("logs"));
    data.write("logs/gate.log", "gate started\n");
    data.write("logs/engine.log", numbered_lines(500, "\r\n") + "token tgk_secret-1 and \xff byte\r\n");
    data.write("logs/connector.log", "");
    for (auto const* other : {"logs/notes.txt", "logs/old.LOG", "logs/engine.log.1", "logs/.log"})
    {
        data.write(other, "tgk_never-shown\n");
    }
    data.write("state.json", R"({"email":"ana@example.com","steps_done":["sign-in"],"gate_port":3110})");

    DiagnosticsSummary summary{"0.2.0", std::nullopt, false, false, false};
    auto const path = out.path("diag.zip");
    auto written = write_diagnostics_zip(core::DataDir{data.root()}, path, summary, {{"s3cret-value"}});
    ASSERT_TRUE(written) << written.error().message;

    auto const zip = read_zip(path);
    ASSERT_TRUE(zip.is_object()) << "python could not read the archive";
    EXPECT_TRUE(zip["ok"].get<bool>());
    EXPECT_EQ(zip["comment"], "");
    std::vector<std::string> names;
    for (auto const& entry : zip["entries"])
    {
        names.push_back(entry["name"]);
        EXPECT_EQ(entry["method"], 8) << entry["name"]; // deflate
        EXPECT_EQ(entry["time"], nlohmann::json({1980, 1, 1, 0, 0, 0})) << entry["name"];
        EXPECT_EQ(entry["mode"], 0100644) << entry["name"];
        EXPECT_EQ(entry["system"], 3) << entry["name"]; // made on Unix
    }
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "versions.json", "state.json", "status.json", "logs/connector.log", "logs/engine.log", "logs/gate.log"}));
    auto const& entries = zip["entries"];
    EXPECT_EQ(entries[0]["text"], "{}");
    auto const state = entries[1]["text"].get<std::string>();
    EXPECT_NE(state.find("\"email\": \"ana@example.com\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"handle\": null"), std::string::npos) << state;
    EXPECT_EQ(entries[2]["text"], summary_json(summary).dump(2));
    EXPECT_EQ(entries[3]["text"], "");
    auto const engine = entries[4]["text"].get<std::string>();
    EXPECT_EQ(engine.rfind("line 2\n", 0), 0U) << "the first of 501 lines is cut";
    EXPECT_NE(engine.find("token [hidden] and \xef\xbf\xbd byte\n"), std::string::npos);
    EXPECT_EQ(engine.find('\r'), std::string::npos);
}

TEST(Diagnostics, ArchiveWithoutLogsOrState)
{
    test::Sandbox data;
    test::Sandbox out;
    auto const path = out.path("diag.zip");
    ASSERT_TRUE(write_diagnostics_zip(core::DataDir{data.root()}, path, {}, {}));
    auto const zip = read_zip(path);
    ASSERT_TRUE(zip.is_object());
    ASSERT_EQ(zip["entries"].size(), 3U);
    EXPECT_EQ(zip["entries"][1]["text"],
              "{\n  \"email\": null,\n  \"handle\": null,\n  \"device_id\": null,\n  \"steps_done\": [],\n"
              "  \"projects_dir\": null,\n  \"computer_id\": null,\n  \"hostname\": null,\n"
              "  \"engine_port\": null,\n  \"gate_port\": null\n}");
}

// The archive is private, also where it replaces a file others could read, and a log that can't be
// read stops it with the system's text instead of showing as empty.
TEST(Diagnostics, ArchiveIsPrivateAndAnUnreadableLogStopsIt)
{
    test::Sandbox data;
    test::Sandbox out;
    std::filesystem::create_directories(data.path("logs/stuck.log"));
    data.write("logs/engine.log", "engine started\n");
    auto const path = out.path("diag.zip");
    out.write("diag.zip", "old");
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0644));

    auto written = write_diagnostics_zip(core::DataDir{data.root()}, path, {}, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Is a directory");
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0600));
    auto const zip = read_zip(path);
    ASSERT_TRUE(zip.is_object());
    std::vector<std::string> names;
    for (auto const& entry : zip["entries"])
    {
        names.push_back(entry["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"versions.json", "state.json", "status.json", "logs/engine.log"}));
}

// A link planted at the archive's name is replaced by the archive; what it pointed at stays as it was.
TEST(Diagnostics, ALinkAtTheArchivesNameIsNotWrittenThrough)
{
    test::Sandbox data;
    test::Sandbox out;
    out.write("elsewhere.txt", "keep");
    auto const path = out.path("diag.zip");
    std::filesystem::create_symlink(out.path("elsewhere.txt"), path);

    auto written = write_diagnostics_zip(core::DataDir{data.root()}, path, {}, {});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(out.read("elsewhere.txt"), "keep");
    EXPECT_TRUE(read_zip(path).is_object());
}

// Without the credential store the patterns still apply, and the archive says that stored values
// could not be hidden.
TEST(Diagnostics, AnUnreadableCredentialStoreIsNamed)
{
    test::WindowApp w;
    test::Sandbox home;
    test::ScopedEnv env_home("HOME", home.root().string());
    test::ScopedEnv env_config("XDG_CONFIG_HOME", (home.root() / ".config").string());
    std::filesystem::create_directories(w.sandbox.path("logs"));
    w.sandbox.write("logs/gate.log", "paired with tgk_Pl4nted-key\n");
    ASSERT_TRUE(w.secrets->set("engine-password", "Qw3rtyUiop"));
    w.secrets->unavailable = true;

    auto const answer = w.invoke("diagnostics_save");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto const zip = read_zip(nlohmann::json::parse(answer.text).get<std::string>());
    ASSERT_TRUE(zip.is_object());
    auto const& entries = zip["entries"];
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(nlohmann::json::parse(entries[0]["text"].get<std::string>()),
              nlohmann::json({{UnreadableCredentialsKey, UnreadableCredentialsNote}}));
    EXPECT_EQ(entries[3]["text"], "paired with [hidden]\n");
}

TEST(Diagnostics, TheDialogNamesTheFolderAndTheFileWhereverTheArchiveWent)
{
    std::string const name = "Tillgrove-diagnostics-20261216-0310.zip";
    std::string const rest = ". Attach this file to an email to support@fennawick.com. It holds versions, setup "
                             "progress and the end of each log, with every key and token hidden.";
    struct Row
    {
        char const* name;
        std::optional<std::filesystem::path> desktop;
        std::optional<std::filesystem::path> profile;
        std::filesystem::path current;
        char const* path;
        char const* title;
        char const* folder_words;
    };
    std::array const rows{
        Row{"a Desktop",
            "/home/ann/Desktop",
            "/home/ann",
            "/srv",
            "/home/ann/Desktop/",
            DiagnosticsTitle,
            "/home/ann/Desktop"},
        Row{"no Desktop",
            std::nullopt,
            "/home/ann",
            "/srv",
            "/home/ann/",
            "Diagnostics saved in your home folder",
            "/home/ann"},
        Row{"no home either", std::nullopt, std::nullopt, "/srv", "/srv/", "Diagnostics saved", "/srv"},
        Row{"no folder known at all",
            std::nullopt,
            std::nullopt,
            "",
            "",
            "Diagnostics saved",
            "the folder Tillgrove was started in"},
    };
    for (auto const& row : rows)
    {
        auto const place = diagnostics_place(row.desktop, row.profile, row.current, name);
        EXPECT_EQ(place.path, std::filesystem::path(std::string(row.path) + name)) << row.name;
        EXPECT_EQ(place.title, row.title) << row.name;
        EXPECT_EQ(place.message, "The file " + name + " is in " + row.folder_words + rest) << row.name;
    }
}

TEST(Diagnostics, SaveGoesToTheProfileWithoutADesktopAndHidesStoredCredentials)
{
    test::WindowApp w;
    test::Sandbox home;
    test::ScopedEnv env_home("HOME", home.root().string());
    test::ScopedEnv env_config("XDG_CONFIG_HOME", (home.root() / ".config").string());
    std::filesystem::create_directories(w.sandbox.path("logs"));
    w.sandbox.write("logs/engine.log", "password was Qw3rtyUiop\n");
    ASSERT_TRUE(w.secrets->set("engine-password", "Qw3rtyUiop"));
    w.services->running = {services::service_labels().engine};

    auto const answer = w.invoke("diagnostics_save");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto const path = std::filesystem::path(nlohmann::json::parse(answer.text).get<std::string>());
    EXPECT_EQ(path.parent_path(), home.root());
    EXPECT_EQ(path.filename().string().rfind("Tillgrove-diagnostics-", 0), 0U) << path;
    EXPECT_EQ(path.extension(), ".zip");

    auto const zip = read_zip(path);
    ASSERT_TRUE(zip.is_object());
    auto const& entries = zip["entries"];
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[3]["text"], "password was [hidden]\n");
    auto const status = nlohmann::json::parse(entries[2]["text"].get<std::string>());
    EXPECT_EQ(status["gate"], nullptr) << "no gate port: no gate status";
    EXPECT_EQ(status["services"], nlohmann::json({{"connector", false}, {"engine", true}, {"gate", false}}));
    EXPECT_EQ(status["app_version"], core::AppVersion);

    auto const calls = w.desktop.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0], "reveal_item " + path.string());
    EXPECT_EQ(calls[1],
              "show_message Diagnostics saved in your home folder: The file " + path.filename().string() + " is in " +
                  home.root().string() +
                  ". Attach this file to an email to support@fennawick.com. It holds versions, setup progress and the "
                  "end of each log, with every key and token hidden.");
}

TEST(Diagnostics, AFileThatCannotBeCreatedAnswersTheSystemsTextAndShowsNothing)
{
    test::WindowApp w;
    test::Sandbox home;
    test::ScopedEnv env_home("HOME", home.root().string());
    test::ScopedEnv env_config("XDG_CONFIG_HOME", (home.root() / ".config").string());
    // A folder under this minute's and the next minute's names, so the run can't create its file.
    for (int minute = 0; minute < 2; ++minute)
    {
        auto const when = std::time(nullptr) + minute * 60;
        std::tm local{};
        localtime_r(&when, &local);
        std::array<char, 32> stamp{};
        std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M", &local);
        std::filesystem::create_directories(home.root() /
                                            (std::string("Tillgrove-diagnostics-") + stamp.data() + ".zip"));
    }
    auto const answer = w.invoke("diagnostics_save");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Is a directory");
    EXPECT_TRUE(w.desktop.calls().empty());
}

} // namespace
} // namespace tillgrove::window
