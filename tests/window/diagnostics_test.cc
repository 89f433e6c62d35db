#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_info.h"
#include "platform/files.h"
#include "services/labels.h"
#include "support/child_process.h"
#include "support/processes.h"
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
// opened is named with the system's text instead of showing as empty.
TEST(Diagnostics, ArchiveIsPrivateAndALogThatCantBeOpenedIsNamed)
{
    test::Sandbox data;
    test::Sandbox out;
    std::filesystem::create_directories(data.path("logs/stuck.log"));
    data.write("logs/engine.log", "engine started\n");
    auto const path = out.path("diag.zip");
    out.write("diag.zip", "old");
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0644));

    auto written = write_diagnostics_zip(core::DataDir{data.root()}, path, {}, {});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0600));
    auto const zip = read_zip(path);
    ASSERT_TRUE(zip.is_object());
    std::vector<std::string> names;
    for (auto const& entry : zip["entries"])
    {
        names.push_back(entry["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"versions.json", "state.json", "status.json", "logs/engine.log"}));
    EXPECT_EQ(nlohmann::json::parse(zip["entries"][0]["text"].get<std::string>()),
              nlohmann::json({{LeftOutLogsKey, {"logs/stuck.log: Is a directory"}}}));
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

// A window App whose archive goes to a throw-away home folder.
struct SaveFixture
{
    test::WindowApp w;
    test::Sandbox home;
    test::ScopedEnv env_home{"HOME", home.root().string()};
    test::ScopedEnv env_config{"XDG_CONFIG_HOME", (home.root() / ".config").string()};

    SaveFixture() { std::filesystem::create_directories(w.sandbox.path("logs")); }

    // diagnostics_save's archive as Python reads it, or a failure's text in "failure"; a run that takes
    // longer than `limit` is named as such (and awaited all the same).
    nlohmann::json save(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto running = std::async(std::launch::async, [this] { return w.invoke("diagnostics_save"); });
        if (running.wait_for(limit) != std::future_status::ready)
        {
            on_timeout();
            running.wait();
            return {{"failure", "the archive took longer than " + std::to_string(limit.count()) + " s"}};
        }
        auto const answer = running.get();
        if (!answer.ok)
        {
            return {{"failure", answer.text}};
        }
        auto zip = read_zip(nlohmann::json::parse(answer.text).get<std::string>());
        return zip.is_object() ? zip : nlohmann::json{{"failure", "python could not read the archive"}};
    }

    // What ends a run that took too long (a writer to stop).
    std::function<void()> on_timeout = [] {
    };
};

// Each entry's text by its name.
std::map<std::string, std::string> texts_of(nlohmann::json const& zip)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : zip["entries"])
    {
        out[entry["name"]] = entry["text"];
    }
    return out;
}

// A link in logs/ to a private file, to the window's own environment, a second name of a private file
// and a pipe: none of them is read, and versions.json names each.
TEST(Diagnostics, LinksAndWhatIsNoLogOfItsOwnAreLeftOutAndNamed)
{
    SaveFixture f;
    test::ScopedEnv marker("TG_WINDOW_ENVIRONMENT_MARK", "environment-of-the-window");
    f.home.write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n");
    f.w.sandbox.write("logs/gate.log", "gate started\n");
    std::filesystem::create_symlink(f.home.path(".ssh/id_ed25519"), f.w.sandbox.path("logs/ssh.log"));
    std::filesystem::create_symlink("/proc/self/environ", f.w.sandbox.path("logs/env.log"));
    std::filesystem::create_hard_link(f.home.path(".ssh/id_ed25519"), f.w.sandbox.path("logs/key.log"));
    ASSERT_EQ(::mkfifo(f.w.sandbox.path("logs/pipe.log").c_str(), 0600), 0);

    auto const zip = f.save();
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    auto const texts = texts_of(zip);
    std::vector<std::string> names;
    for (auto const& [name, text] : texts)
    {
        names.push_back(name);
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << name;
        EXPECT_EQ(text.find("b3BlbnNzaC1rZXktdjE"), std::string::npos) << name;
        EXPECT_EQ(text.find("environment-of-the-window"), std::string::npos) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"logs/gate.log", "state.json", "status.json", "versions.json"}));
    EXPECT_EQ(texts.at("logs/gate.log"), "gate started\n");
    EXPECT_EQ(nlohmann::json::parse(texts.at("versions.json")),
              nlohmann::json({{LeftOutLogsKey,
                               {"logs/env.log is a link, not a file",
                                "logs/key.log is a hard link, not a file of its own",
                                "logs/pipe.log is a pipe, not a file",
                                "logs/ssh.log is a link, not a file"}}}));
}

// Lines on which patterns that backtrack would take minutes: the archive finishes, each as it should be.
TEST(Diagnostics, LinesThatWouldMakeAPatternBacktrackLetTheArchiveFinish)
{
    SaveFixture f;
    std::string const digits(128 << 10, '7');
    std::string tokens;
    while (tokens.size() < (128 << 10))
    {
        tokens += "eyJ";
    }
    f.w.sandbox.write("logs/digits.log", digits + "\n");
    f.w.sandbox.write("logs/tokens.log", tokens + "\n");
    f.w.sandbox.write("logs/words.log", std::string(128 << 10, 'w') + "|" + std::string(128 << 10, 'k') + "\n");
    // A stored value, so its spellings are looked for on these lines too.
    ASSERT_TRUE(f.w.secrets->set("engine-password", "Qw3rtyUiop"));

    auto const zip = f.save();
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    auto const texts = texts_of(zip);
    EXPECT_EQ(texts.at("logs/digits.log"), digits + "\n") << "no bar: nothing to hide";
    EXPECT_EQ(texts.at("logs/tokens.log"), "[hidden]\n") << "one run of base64 after eyJ";
    EXPECT_EQ(texts.at("logs/words.log").size(), (256 << 10) + 2) << "no digit before the bar";
}

// A log that a writer lengthens without pause: the archive takes its end as it was when opened.
TEST(Diagnostics, ALogGrowingWithoutPauseLetsTheArchiveFinish)
{
    SaveFixture f;
    auto const log = f.w.sandbox.path("logs/engine.log");
    // Each step grows the log by 64 MiB, a hole and then one page of 600 numbered lines written at once (so
    // a reader sees all of a page or none of it): the log grows at tens of GB/s, faster than anyone can
    // read it, while a few MB/s are written. The pause of a step keeps the log far below the largest file
    // the file system holds.
    auto const writer_script = "import os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)\n"
                               "page = b''.join(b'%05d\\n' % n for n in range(600))\n"
                               "at = 0\n"
                               "while True:\n"
                               "    at += 64 << 20\n"
                               "    os.pwrite(fd, page, at)\n"
                               "    time.sleep(0.001)\n";
    test::ChildProcess::Options options;
    options.argv = {"python3", "-c", writer_script, log.string()};
    auto writer = test::ChildProcess::start(options);
    ASSERT_TRUE(writer) << writer.error().message;
    // The writer really runs: the log passes 1 GiB.
    ASSERT_TRUE(test::wait_until(
        [&]
        {
            std::error_code ec;
            auto const size = std::filesystem::file_size(log, ec);
            return !ec && size > (1u << 30);
        },
        std::chrono::seconds(20)));
    // Past the limit, the writer stops and the log is cut, so a reader that follows it can end.
    f.on_timeout = [&]
    {
        writer->stop();
        std::filesystem::resize_file(log, 0);
    };

    auto const zip = f.save();
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    ASSERT_TRUE(writer->running()) << "the log grew all the while";
    auto const texts = texts_of(zip);
    ASSERT_TRUE(texts.contains("logs/engine.log")) << zip.dump();
    std::string last_page;
    for (int n = 100; n < 600; ++n)
    {
        auto const number = std::to_string(n);
        last_page += std::string(5 - number.size(), '0') + number + "\n";
    }
    EXPECT_EQ(texts.at("logs/engine.log"), last_page);
}

// The UTF-16LE bytes of ASCII text.
std::string utf16le(std::string_view text)
{
    std::string out;
    for (auto const c : text)
    {
        out += c;
        out += '\0';
    }
    return out;
}

// Spellings of a stored value the patterns don't know, each in a log of its own, and a log named after
// the value.
TEST(Diagnostics, EverySpellingOfAStoredValueIsHiddenAlsoInALogsName)
{
    struct Row
    {
        char const* name;
        std::string text;
        std::string hidden;
    };
    std::string const dashes = "LS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0t";
    std::array const rows{
        Row{"as it is", "pw Qw3rtyUiop\n", "pw [hidden]\n"},
        Row{"percent-encoded twice", "p=%2551%2577%2533%2572%2574%2579%2555%2569%256F%2570&x\n", "p=[hidden]&x\n"},
        Row{"base64 wrapped at 76 columns", dashes + "LVF3\nM3J0eVVpb3AhIQ==\n", dashes + "LV[hidden]AhIQ==\n"},
        Row{"hex with colons between bytes", "fp 51:77:33:72:74:79:55:69:6f:70\n", "fp [hidden]\n"},
        Row{"hex with colons in upper case", "fp 51:77:33:72:74:79:55:69:6F:70\n", "fp [hidden]\n"},
        Row{"base32", "otp KF3TG4TUPFKWS33Q\n", "otp [hidden]\n"},
        Row{"base32 in lower case three bytes into a longer text", "nfsduulxgnzhi6kvnfxxaii=\n", "nfsdu[hidden]aii=\n"},
        Row{"decimal HTML references",
            "<input value=\"&#81;&#119;&#51;&#114;&#116;&#121;&#85;&#105;&#111;&#112;\">\n",
            "<input value=\"[hidden]\">\n"},
        Row{"hexadecimal HTML references mixed with characters", "Qw3&#x72;&#X74;y&#x55;iop\n", "[hidden]\n"},
        Row{"named HTML references", "t=Tn&amp;l&lt;Tok&gt;9&quot;\n", "t=[hidden]\n"},
        Row{"quoted-printable", "=51=77=33=72=74=79=55=69=6F=70\n", "[hidden]\n"},
        Row{"quoted-printable with a soft line break", "pw Qw3rty=\r\nU=69op\n", "pw [hidden]\n"},
        Row{"a log in UTF-16LE", utf16le("pw Qw3rtyUiop"), utf16le("pw ") + "[hidden]\n"},
    };
    SaveFixture f;
    ASSERT_TRUE(f.w.secrets->set("engine-password", "Qw3rtyUiop"));
    ASSERT_TRUE(f.w.secrets->set("tunnel-token", "Tn&l<Tok>9\""));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        f.w.sandbox.write("logs/row" + std::to_string(i) + ".log", rows[i].text);
    }
    f.w.sandbox.write("logs/Qw3rtyUiop.log", "named after the password\n");
    std::filesystem::create_symlink("/etc/hostname", f.w.sandbox.path("logs/Qw3rtyUiop-link.log"));

    auto const zip = f.save();
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    auto const texts = texts_of(zip);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        auto const name = "logs/row" + std::to_string(i) + ".log";
        ASSERT_TRUE(texts.contains(name)) << rows[i].name;
        EXPECT_EQ(texts.at(name), rows[i].hidden) << rows[i].name;
    }
    for (auto const& [name, text] : texts)
    {
        EXPECT_EQ(name.find("Qw3rtyUiop"), std::string::npos) << name;
    }
    EXPECT_EQ(texts.count("logs/[hidden].log"), 1u);
    EXPECT_EQ(nlohmann::json::parse(texts.at("versions.json"))[LeftOutLogsKey],
              nlohmann::json({"logs/[hidden]-link.log is a link, not a file"}));
}

// A log whose end, as the archive reads it, begins `shown` bytes before the end of `head`: long lines, so
// that the first, cut one is among the last 500.
std::string log_cut_inside(std::string const& head, std::size_t shown)
{
    std::string log = "x\n" + head + " end\n";
    auto const size = 2 + head.size() - shown + platform::ReadLimit;
    std::string const line = std::string(16383, 'y') + "\n";
    while (log.size() < size)
    {
        log += line;
    }
    log.resize(size - 1);
    return log + "\n";
}

// The percent-encoding of every byte of `text`, digits in upper case.
std::string percent_encoded(std::string const& text)
{
    std::string out;
    for (auto const c : text)
    {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%%%02X", static_cast<unsigned char>(c));
        out += digits.data();
    }
    return out;
}

// Where the archive's reading of a log begins inside a line, that line is left out whole, so no key or
// stored value in any spelling shows a piece of itself there; where the log ends, what could be the start
// of a stored value's form is hidden once it is as long as the shortest value hidden, and not before.
TEST(Diagnostics, ALogsTailBeginsAtAWholeLineAndItsEndHidesOnlyAValuesFormCutShort)
{
    std::string const password = "Zq8vLm2xWc7nRt5yHb3kJp9sFd4gTa6e";
    // Its base32 form, in lower case, begins with "k".
    std::string const control_key = "Pk7mQ2wZr9Lx4Vn8";
    std::string const phone_key = "tgk_Qm9vN2x5S3VxZ1R0cFdhOGJyTWVuWDZzSmY0aEwpR7u";
    std::string hex;
    for (auto const c : password)
    {
        std::array<char, 3> digits{};
        std::snprintf(digits.data(), digits.size(), "%02x", static_cast<unsigned char>(c));
        hex += digits.data();
    }
    auto const first_whole_line = std::string(16383, 'y') + "\n";
    struct Row
    {
        char const* name;
        std::string log;
        std::string start;  // what the entry begins with
        std::string secret; // none of its pieces of 6 bytes is in the entry
    };
    std::array const rows{
        Row{"the tail begins 4 bytes into a phone key", log_cut_inside(phone_key, 43), first_whole_line, phone_key},
        Row{"the tail begins after the value's first 4 characters",
            log_cut_inside(password, 28),
            first_whole_line,
            password},
        Row{"the tail begins before its last character", log_cut_inside(password, 1), first_whole_line, ""},
        Row{"the tail begins inside its hexadecimal form", log_cut_inside(hex, 40), first_whole_line, hex},
        Row{"the tail begins 9 bytes into its percent-encoded form",
            log_cut_inside(percent_encoded(password), 87),
            first_whole_line,
            percent_encoded(password)},
        Row{"the tail begins right after a line break: its first line is whole",
            log_cut_inside("service started", 15),
            "service started end\n",
            ""},
        Row{"a tail with no line break is all one cut line",
            std::string(platform::ReadLimit + 9, 'z'),
            "[hidden]\n",
            ""},
        Row{"the log ends inside the value", "password " + password.substr(0, 20), "password [hidden]\n", password},
        Row{"the log ends after the value's first 8 characters",
            "password " + password.substr(0, 8),
            "password [hidden]\n",
            password},
        Row{"the log ends after its first 7: too few to hide",
            "password " + password.substr(0, 7),
            "password " + password.substr(0, 7) + "\n",
            ""},
        Row{"the log ends in a word that begins a form",
            "12:00:01 GET /api/projects took",
            "12:00:01 GET /api/projects took\n",
            ""},
        Row{"a log read from its start that begins like the value's end", "a6e started\n", "a6e started\n", ""},
    };
    SaveFixture f;
    ASSERT_TRUE(f.w.secrets->set("engine-password", password));
    ASSERT_TRUE(f.w.secrets->set("control-key", control_key));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        f.w.sandbox.write("logs/row" + std::to_string(i) + ".log", rows[i].log);
    }

    auto const zip = f.save();
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    auto const texts = texts_of(zip);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        auto const name = "logs/row" + std::to_string(i) + ".log";
        ASSERT_TRUE(texts.contains(name)) << rows[i].name;
        auto const& text = texts.at(name);
        EXPECT_EQ(text.substr(0, rows[i].start.size()), rows[i].start) << rows[i].name;
        for (std::size_t at = 0; at + 6 <= rows[i].secret.size(); ++at)
        {
            auto const piece = rows[i].secret.substr(at, 6);
            EXPECT_EQ(text.find(piece), std::string::npos) << rows[i].name << ": " << piece;
        }
    }
}

// Sets this process's limit of open descriptors for its life, and then puts the one before back.
class DescriptorLimit
{
  public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        auto limit = before_;
        limit.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    DescriptorLimit(DescriptorLimit const&) = delete;
    DescriptorLimit& operator=(DescriptorLimit const&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

  private:
    rlimit before_{};
    bool ok_ = false;
};

// More logs than the process may hold descriptors: every one is in the archive, and the one left out
// is named.
TEST(Diagnostics, MoreLogsThanDescriptorsAreAllReadOrNamed)
{
    SaveFixture f;
    constexpr int Logs = 1100;
    for (int i = 0; i < Logs; ++i)
    {
        f.w.sandbox.write("logs/service-" + std::to_string(i) + ".log", "log " + std::to_string(i) + "\n");
    }
    std::filesystem::create_symlink("/etc/hostname", f.w.sandbox.path("logs/linked.log"));

    nlohmann::json zip;
    {
        DescriptorLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        zip = f.save();
    }
    ASSERT_FALSE(zip.contains("failure")) << zip["failure"];
    auto const texts = texts_of(zip);
    int logs = 0;
    for (int i = 0; i < Logs; ++i)
    {
        auto const name = "logs/service-" + std::to_string(i) + ".log";
        if (texts.contains(name) && texts.at(name) == "log " + std::to_string(i) + "\n")
        {
            ++logs;
        }
    }
    EXPECT_EQ(logs, Logs);
    EXPECT_EQ(nlohmann::json::parse(texts.at("versions.json")),
              nlohmann::json({{LeftOutLogsKey, {"logs/linked.log is a link, not a file"}}}));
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
