/*
 * Tests the updater in two parts: is_newer_version, and check_for_updates driven end to end
 * against a local server. The UpdateCheck fixture builds a sandboxed install folder with an old
 * program file and points the app's program path and arguments at it. It also sets the updater
 * endpoint under the server's origin. offer() scripts the server's update record and the release
 * download. check() then runs one check on the app's io_context and rethrows any error it raised.
 * Afterwards the tests read the desktop's recorded calls, the server's request log and the install
 * folder. HeldDesktop keeps an offer open so the timing of update_loop can be observed.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "support/archives.h"
#include "support/minisign_keys.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/update_checks.h"
#include "window/updater.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;

// The rows show how versions are ordered. Parts compare as numbers ("0.10.0" is above "0.9.0"). A
// pre-release ranks below its release ("1.0.0-rc.1" is below "1.0.0"). Text after '+' is ignored
// ("0.2.0+build.5" is not above "0.2.0").
TEST(Updater, VersionOrder)
{
    struct Row
    {
        char const* candidate;
        char const* current;
        // nullopt means the candidate is not accepted as a version at all. Examples are a leading
        // 'v', only two parts, a leading zero, an empty or zero-padded pre-release part, path
        // characters, or a part too large for 64 bits.
        std::optional<bool> newer;
    };
    constexpr std::array rows{
        Row{"0.3.0", "0.2.0", true},
        Row{"0.2.0", "0.2.0", false},
        Row{"0.1.9", "0.2.0", false},
        Row{"0.10.0", "0.9.0", true},
        Row{"1.0.0", "0.99.99", true},
        Row{"0.2.1", "0.2.0", true},
        Row{"1.0.0-rc.1", "1.0.0", false},
        Row{"1.0.0", "1.0.0-rc.1", true},
        Row{"1.0.0-alpha.10", "1.0.0-alpha.9", true},
        Row{"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
        Row{"1.0.0-alpha.1", "1.0.0-alpha", true},
        Row{"1.0.0-beta", "1.0.0-alpha.1", true},
        Row{"0.2.0+build.5", "0.2.0", false},
        Row{"0.3.0+linux", "0.2.0", true},
        Row{"v0.3.0", "0.2.0", std::nullopt},
        Row{"0.3", "0.2.0", std::nullopt},
        Row{"01.0.0", "0.2.0", std::nullopt},
        Row{"0.3.0-", "0.2.0", std::nullopt},
        Row{"0.3.0-01", "0.2.0", std::nullopt},
        Row{"0.3.0-a..b", "0.2.0", std::nullopt},
        Row{"0.3.0/../x", "0.2.0", std::nullopt},
        Row{"18446744073709551616.0.0", "0.2.0", std::nullopt},
        Row{"", "0.2.0", std::nullopt},
    };
    for (auto const& row : rows)
    {
        // The candidate is streamed into the failure message so a failing row can be identified.
        EXPECT_EQ(is_newer_version(row.candidate, row.current), row.newer) << row.candidate << " over " << row.current;
    }
}

// A program stand-in that records the arguments it was started with beside itself.
constexpr char const* ProgramScript = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";

class UpdateCheck : public ::testing::Test
{
  protected:
    // Each test gets a fresh sandbox holding install/tillgrove with known text, which
    // expect_unchanged later compares byte for byte.
    UpdateCheck()
    {
        fs::create_directories(install_dir());
        files_.write("install/tillgrove", "the installed program\n");
        // The stable path the updater replaces and starts; the restart test expects it to become a
        // symlink.
        w_.app.program_path = [this]() -> base::Result<fs::path>
        {
            return install_dir() / "tillgrove";
        };
        // These arguments are expected back, one per line, in the file written by the started
        // program.
        w_.app.program_args = {"--background"};
        // The endpoint path carries the platform and the running version 0.2.0; offer() serves
        // exactly this path, so the two strings must change together.
        w_.desktop.updater = core::UpdaterSettings{
            server_.origin() + "/api/updates/linux/x86_64/0.2.0", "0.2.0", keys().public_key_setting()};
    }

    // The function-local statics are built once per process and shared by every test. keys() and
    // other_keys() are separate instances, and the "signed with another key" row relies on their
    // signatures not matching.
    static test::MinisignKeys const& keys()
    {
        static test::MinisignKeys const k;
        return k;
    }
    static test::MinisignKeys const& other_keys()
    {
        static test::MinisignKeys const k;
        return k;
    }

    fs::path install_dir() const { return files_.path("install"); }

    // A gzip tar with the given entries (make_archive's form); gives its path.
    fs::path archive(std::string const& name, nlohmann::json entries) const
    {
        return test::make_archive(files_.path(name), {{"format", "tar.gz"}, {"entries", std::move(entries)}});
    }

    fs::path release() const
    {
        // The release carries an executable program (mode 0755) and the module. The "no module"
        // and "a folder for the program" rows show that the install refuses an archive missing
        // either one.
        return archive("release.tar.gz",
                       nlohmann::json::array({
                           {{"name", "tillgrove"}, {"data", ProgramScript}, {"mode", 0755}},
                           {{"name", "tillgrove-shell.so"}, {"data", "the new module"}},
                       }));
    }

    // Serves the check's answer for an offer of `version` at /release, then the file.
    void offer(std::string const& version,
               std::string const& signature,
               fs::path const& file,
               nlohmann::json release_rule = nlohmann::json::object())
    {
        // The release rule is always served at /release. A rule that sets its own status, such as
        // 404, gets no file, so the server answers with that status instead of the archive.
        release_rule["path"] = "/release";
        if (!release_rule.contains("status"))
        {
            release_rule["file"] = file.string();
        }
        // set_script replaces the whole script, so rules from an earlier offer or row never leak
        // into the next. The first rule answers the check with a record pointing at /release.
        server_.set_script(
            {{"rules",
              nlohmann::json::array({
                  {{"path", "/api/updates/linux/x86_64/0.2.0"},
                   {"json", {{"version", version}, {"url", server_.origin() + "/release"}, {"signature", signature}}}},
                  release_rule,
              })}});
    }

    void check(bool manual)
    {
        std::exception_ptr error;
        // The completion handler captures the coroutine's exception so a thrown error fails the
        // test here instead of being lost inside the io_context.
        boost::asio::co_spawn(
            w_.io, check_for_updates(w_.app, manual), [&](std::exception_ptr const& e) { error = e; });
        // restart() lets the same io_context run again after the previous check drained it.
        w_.io.restart();
        w_.io.run();
        if (error)
        {
            std::rethrow_exception(error);
        }
    }

    // Collects the methods of requests made to /release, which shows whether the update was
    // downloaded at all.
    std::vector<std::string> release_fetches() const
    {
        std::vector<std::string> out;
        for (auto const& r : server_.requests())
        {
            if (r["path"] == "/release")
            {
                out.push_back(r["method"]);
            }
        }
        return out;
    }

    // The installed program is still the old file and nothing of a new version is left behind.
    void expect_unchanged(std::string const& name)
    {
        auto const program = install_dir() / "tillgrove";
        EXPECT_FALSE(fs::is_symlink(program)) << name;
        EXPECT_EQ(files_.read("install/tillgrove"), "the installed program\n") << name;
        std::vector<std::string> left;
        // Only .lock may remain in the versions folder after a refused or postponed update; any
        // other entry means a version was left half installed.
        if (fs::exists(install_dir() / "tillgrove-versions"))
        {
            for (auto const& e : fs::directory_iterator(install_dir() / "tillgrove-versions"))
            {
                if (e.path().filename() != ".lock")
                {
                    left.push_back(e.path().filename());
                }
            }
        }
        EXPECT_TRUE(left.empty()) << name << ": " << (left.empty() ? "" : left[0]);
        // A leftover .download file in the data root would be a partial download that was never
        // cleaned up.
        for (auto const& e : fs::directory_iterator(w_.app.data.root))
        {
            EXPECT_FALSE(e.path().extension() == ".download") << name << ": " << e.path();
        }
    }

    test::Sandbox files_;
    test::PlatformStandIn server_;
    test::WindowApp w_;
};

// An automatic check (false) with nothing newer to offer stays silent. A manual check (true) shows
// exactly one up-to-date message. "0.2.0-rc.1" counts as nothing newer because it ranks below the
// running 0.2.0.
TEST_F(UpdateCheck, NothingNewIsToldOnlyWhenAsked)
{
    struct Row
    {
        char const* name;
        nlohmann::json rule;
    };
    std::array const rows{
        Row{"no update", {{"status", 204}}},
        Row{"the same version", {{"json", {{"version", "0.2.0"}, {"url", "https://x/y"}, {"signature", "s"}}}}},
        Row{"an older version", {{"json", {{"version", "0.1.9"}, {"url", "https://x/y"}, {"signature", "s"}}}}},
        Row{"a pre-release of the running version",
            {{"json", {{"version", "0.2.0-rc.1"}, {"url", "https://x/y"}, {"signature", "s"}}}}},
    };
    for (auto const& row : rows)
    {
        server_.set_script({{"rules", nlohmann::json::array({row.rule})}});
        check(false);
        EXPECT_TRUE(w_.desktop.calls().empty()) << row.name;
        check(true);
        EXPECT_EQ(w_.desktop.calls(),
                  std::vector<std::string>{"show_message Check for updates: Tillgrove is up to date."})
            << row.name;
        // The manual check left its message behind; clearing it lets the next row's automatic
        // check expect no calls at all.
        w_.desktop.clear_calls();
    }
}

// An automatic check that fails stays silent, and a manual one shows one message made of the
// shared prefix plus the row's text. The size check makes sure some detail follows the prefix even
// when the row's text is empty ("nothing listening") or only an opening parenthesis ("not JSON").
TEST_F(UpdateCheck, FailedCheckIsToldOnlyWhenAsked)
{
    auto const endpoint = w_.desktop.updater->endpoint;
    struct Row
    {
        char const* name;
        nlohmann::json rule;
        std::optional<core::UpdaterSettings> settings;
        std::string text;
    };
    // These are copies of the fixture's settings: one keeps them as they are, one has a key that
    // does not parse, and one points at a loopback port the server is not on.
    auto settings = *w_.desktop.updater;
    auto bad_key = settings;
    bad_key.pubkey = "not a key";
    auto closed = settings;
    closed.endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/api/updates";
    std::array const rows{
        Row{"a server error", {{"status", 500}}, settings, "The update server answered with status 500."},
        Row{"a record without an address",
            {{"json", {{"version", "0.3.0"}, {"signature", "s"}}}},
            settings,
            "The update server's answer is not an update record (missing field `url`)."},
        Row{"a record with a number for the version",
            {{"json", {{"version", 3}, {"url", "https://x/y"}, {"signature", "s"}}}},
            settings,
            "The update server's answer is not an update record (invalid type: integer `3`, expected a string)."},
        Row{"not JSON", {{"body", "<html>"}}, settings, "The update server's answer is not an update record ("},
        Row{"a version that is no version",
            {{"json", {{"version", "latest"}, {"url", "https://x/y"}, {"signature", "s"}}}},
            settings,
            "The update server offered \"latest\", which is not a version number."},
        Row{"a plain http address elsewhere",
            {{"json", {{"version", "0.3.0"}, {"url", "http://example.com/r.tar.gz"}, {"signature", "s"}}}},
            settings,
            "The update's address is not an https address."},
        Row{"no updater", {{"status", 204}}, std::nullopt, "This program has no updater configured."},
        Row{"a key that is no minisign key",
            {{"status", 204}},
            bad_key,
            "The updater's public key is not a minisign public key."},
        Row{"nothing listening", {{"status", 204}}, closed, ""},
    };
    for (auto const& row : rows)
    {
        w_.desktop.clear_calls();
        // nullopt here means the desktop reports no updater at all.
        w_.desktop.updater = row.settings;
        server_.set_script({{"rules", nlohmann::json::array({row.rule})}});
        check(false);
        EXPECT_TRUE(w_.desktop.calls().empty()) << row.name;
        check(true);
        auto const calls = w_.desktop.calls();
        ASSERT_EQ(calls.size(), 1u) << row.name;
        EXPECT_TRUE(calls[0].starts_with("show_message Check for updates: Couldn't check for updates: " + row.text))
            << row.name << ": " << calls[0];
        EXPECT_GT(calls[0].size(), std::string("show_message Check for updates: Couldn't check for updates: ").size())
            << row.name;
    }
    // The check asked the configured endpoint for JSON.
    auto const requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/api/updates/linux/x86_64/0.2.0");
}

// Answering "Later" (ask_answer false) shows the offer on both automatic and manual checks, but
// never fetches /release and leaves the install untouched.
TEST_F(UpdateCheck, LaterDownloadsNothing)
{
    auto const file = release();
    offer("0.3.0", keys().sign(file, "version:0.3.0"), file);
    for (bool manual : {false, true})
    {
        w_.desktop.clear_calls();
        w_.desktop.ask_answer = false;
        check(manual);
        EXPECT_EQ(
            w_.desktop.calls(),
            std::vector<std::string>{"ask Update Tillgrove: Version 0.3.0 is ready. Tillgrove restarts to finish; "
                                     "your services keep running."});
    }
    EXPECT_TRUE(release_fetches().empty());
    expect_unchanged("later");
}

TEST_F(UpdateCheck, RestartInstallsStartsTheNewVersionAndExits)
{
    auto const file = release();
    // The trusted comment holds tab-separated fields. Only the version field decides acceptance,
    // as the "a signature that names no version" row shows by failing without one.
    offer("0.3.0", keys().sign(file, "timestamp:1\tfile:release.tar.gz\tversion:0.3.0"), file);
    w_.desktop.ask_answer = true;
    check(false);

    // "exit 0" is the last desktop call, made after the new version was started.
    EXPECT_EQ(w_.desktop.calls().back(), "exit 0");
    EXPECT_EQ(release_fetches(), std::vector<std::string>{"GET"});
    auto const program = install_dir() / "tillgrove";
    ASSERT_TRUE(fs::is_symlink(program));
    auto const target = fs::read_symlink(program);
    EXPECT_TRUE(target.is_relative()) << target;
    // The link target has the form tillgrove-versions/<folder>/tillgrove, relative to the install
    // folder, and its folder name begins with "0.3.0-".
    EXPECT_EQ(target.parent_path().parent_path(), "tillgrove-versions");
    EXPECT_TRUE(target.parent_path().filename().string().starts_with("0.3.0-")) << target;
    auto const folder = install_dir() / target.parent_path();
    // cat follows the symlink, so this reads the program that was unpacked from the archive.
    EXPECT_EQ(test::shell("cat '" + program.string() + "'"), ProgramScript);
    EXPECT_EQ(test::shell("cat '" + (folder / "tillgrove-shell.so").string() + "'"), "the new module");
    // fs::status follows the link, so this checks that the program kept the executable mode it was
    // given in the archive.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The new version was started from the stable path with the same arguments.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(files_.path("install/started")); }, std::chrono::seconds(10)));
    // echo writes the arguments separated by spaces and ends them with a newline.
    EXPECT_EQ(files_.read("install/started"), "--background\n");
    for (auto const& e : fs::directory_iterator(w_.app.data.root))
    {
        EXPECT_NE(e.path().extension(), ".download") << e.path();
    }
}

TEST_F(UpdateCheck, ANewVersionThatCanNotBeStartedIsRestartedThroughTheShell)
{
    // The program names an interpreter that does not exist, so starting it fails with "No such
    // file or directory".
    auto const file = archive("release.tar.gz",
                              nlohmann::json::array({
                                  {{"name", "tillgrove"}, {"data", "#!/nonexistent/shell\n"}, {"mode", 0755}},
                                  {{"name", "tillgrove-shell.so"}, {"data", "the new module"}},
                              }));
    offer("0.3.0", keys().sign(file, "version:0.3.0"), file);
    w_.desktop.ask_answer = true;
    check(false);

    auto const calls = w_.desktop.calls();
    // There are three calls: the offer, a restart through the desktop, then the failure message.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "restart");
    EXPECT_EQ(calls[2],
              "show_message Update failed: Couldn't install the update: The updated program could not be started: "
              "No such file or directory");
    // The failed start leaves the new version in place; only the way it was launched changed.
    EXPECT_TRUE(fs::is_symlink(install_dir() / "tillgrove")) << "the new version stays installed";
}

TEST_F(UpdateCheck, RefusedDownloadsLeaveTheProgramAsItWas)
{
    auto const file = release();
    auto const good = keys().sign(file, "version:0.3.0");
    // Keeping the first half of the signed file's bytes gives an archive whose signature no longer
    // matches its content.
    files_.write("truncated.tar.gz", files_.read("release.tar.gz").substr(0, fs::file_size(file) / 2));
    auto const no_module =
        archive("no-module.tar.gz", nlohmann::json::array({{{"name", "tillgrove"}, {"data", ProgramScript}}}));
    auto const climbing = archive("climbing.tar.gz",
                                  nlohmann::json::array({
                                      {{"name", "../tillgrove"}, {"data", "outside"}},
                                      {{"name", "tillgrove-shell.so"}, {"data", "m"}},
                                  }));
    auto const not_program = archive("no-program.tar.gz",
                                     nlohmann::json::array({
                                         {{"name", "tillgrove"}, {"type", "dir"}},
                                         {{"name", "tillgrove-shell.so"}, {"data", "m"}},
                                     }));
    // The signature text is expected to contain the trusted comment verbatim. Thirteen is the
    // length of both "version:0.3.0" and "version:0.4.0", so the swap changes the comment and
    // keeps every other byte in place.
    auto changed_comment = good;
    {
        auto const at = changed_comment.find("version:0.3.0");
        changed_comment.replace(at, 13, "version:0.4.0");
    }

    struct Row
    {
        char const* name;
        std::string signature;
        fs::path file;
        nlohmann::json rule;
        std::string text;
    };
    // A row with an empty rule serves its file normally, so only the signature or the archive
    // content makes it fail. The stall and sent_bytes rule is expected to end the download early.
    std::vector<Row> const rows{
        Row{"signed with another key",
            other_keys().sign(file, "version:0.3.0"),
            file,
            {},
            "The update was signed with the key "},
        Row{"a truncated file",
            good,
            files_.path("truncated.tar.gz"),
            {},
            "The update's signature does not match the downloaded file."},
        Row{"an older release under a newer version",
            keys().sign(file, "version:0.1.0"),
            file,
            {},
            "The update's signature is not for version 0.3.0."},
        Row{"a signature that names no version",
            keys().sign(file, "timestamp:1\tfile:release.tar.gz"),
            file,
            {},
            "The update's signature is not for version 0.3.0."},
        Row{"a changed trusted comment",
            changed_comment,
            file,
            {},
            "The update's trusted comment does not match its signature."},
        Row{"no signature", "", file, {}, "The update's signature is not a minisign signature."},
        Row{"a download that is cut off",
            good,
            file,
            {{"stall", 0.2}, {"sent_bytes", 100}},
            "The update download was cut off"},
        Row{"a missing download", good, file, {{"status", 404}}, "The update download answered with status 404."},
        Row{"no module",
            keys().sign(no_module, "version:0.3.0"),
            no_module,
            {},
            "The update holds no tillgrove-shell.so."},
        Row{"a folder for the program",
            keys().sign(not_program, "version:0.3.0"),
            not_program,
            {},
            "The update holds no tillgrove."},
        Row{"an entry outside the folder",
            keys().sign(climbing, "version:0.3.0"),
            climbing,
            {},
            "The update could not be unpacked: "},
    };
    for (auto const& row : rows)
    {
        w_.desktop.clear_calls();
        w_.desktop.ask_answer = true;
        offer("0.3.0", row.signature, row.file, row.rule);
        check(false);
        auto const calls = w_.desktop.calls();
        // Each row yields the offer and then one failure message, and nothing else.
        ASSERT_EQ(calls.size(), 2u) << row.name;
        EXPECT_TRUE(calls[1].starts_with("show_message Update failed: Couldn't install the update: " + row.text))
            << row.name << ": " << calls[1];
        expect_unchanged(row.name);
        // An entry such as "../tillgrove" unpacked into a version folder would land at
        // tillgrove-versions/tillgrove, so its absence shows the climbing entry was refused.
        EXPECT_FALSE(fs::exists(install_dir() / "tillgrove-versions" / "tillgrove")) << row.name;
    }
}

// Keeps every offer open until the test answers it ("Later").
class HeldDesktop final : public core::Desktop
{
  public:
    explicit HeldDesktop(core::UpdaterSettings settings)
        : settings_(std::move(settings))
    {
    }
    void show_main() override {}
    void hide_main() override {}
    void request_attention() override {}
    void exit(int) override {}
    void restart() override {}
    base::Result<void> open_url(std::string const&) override { return {}; }
    void reveal_item(std::filesystem::path const&) override {}
    void show_message(std::string const&, std::string const&) override {}
    // The settings given to the constructor are returned, so the loop checks the same endpoint the
    // fixture scripted.
    std::optional<core::UpdaterSettings> updater_settings() const override { return settings_; }

    boost::asio::awaitable<bool>
    ask(std::string const&, std::string const&, std::string const&, std::string const&) override
    {
        // The timer lives in the coroutine frame, and open_ points to it only while the offer is
        // waiting. Cancelling it through answer() ends the wait early; use_nothrow keeps the
        // cancellation from throwing, and the offer returns false, as "Later" does.
        boost::asio::steady_timer open(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        open_ = &open;
        ++offers;
        (void)co_await open.async_wait(core::use_nothrow);
        // Clearing the pointer before returning keeps answer() from touching a timer that no
        // longer exists.
        open_ = nullptr;
        co_return false;
    }

    // Answers the open offer; call on the offer's executor.
    void answer()
    {
        // The timer is not guarded by a lock, so this runs on the io_context's thread; the test
        // posts it there.
        if (open_ != nullptr)
        {
            open_->cancel();
        }
    }

    // The coroutine increments this on the runner thread while the test thread polls it, so it is
    // atomic.
    std::atomic<int> offers{0};

  private:
    core::UpdaterSettings settings_;
    boost::asio::steady_timer* open_ = nullptr;
};

TEST_F(UpdateCheck, TheNextAutomaticCheckWaitsForTheOpenOfferToBeAnswered)
{
    // The signature is never checked because the offer is never accepted, so nothing is
    // downloaded.
    offer("0.3.0", "unused", files_.path("none"));
    HeldDesktop desktop(*w_.desktop.updater);
    // The fixture's desktop is restored at the end so that w_ does not keep pointing at this
    // local.
    w_.app.desktop = &desktop;
    auto checks = [&]
    {
        std::size_t n = 0;
        for (auto const& r : server_.requests())
        {
            n += r["path"] == "/api/updates/linux/x86_64/0.2.0" ? 1 : 0;
        }
        return n;
    };
    core::spawn_reported(
        w_.io.get_executor(),
        update_loop(w_.app, UpdateTiming{std::chrono::milliseconds(10), std::chrono::milliseconds(20)}),
        "update loop");
    // The work guard keeps run() from returning while the loop waits on timers between checks;
    // only stop() ends the runner thread.
    auto work = boost::asio::make_work_guard(w_.io);
    std::thread runner([this] { w_.io.run(); });

    ASSERT_TRUE(test::wait_until([&] { return desktop.offers == 1; }, std::chrono::seconds(20)));
    // Many intervals pass while the offer stays open, and no other check starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Many intervals have passed, yet only one request reached the check endpoint, because the
    // loop does not check again while the offer is open.
    EXPECT_EQ(checks(), 1u);
    EXPECT_EQ(desktop.offers, 1);
    // "Later": the next check comes one interval after it and offers the same update again.
    boost::asio::post(w_.io, [&] { desktop.answer(); });
    EXPECT_TRUE(test::wait_until([&] { return desktop.offers == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(checks(), 2u);
    // Both offers were postponed, so the release was never fetched.
    EXPECT_TRUE(release_fetches().empty());

    w_.io.stop();
    runner.join();
    w_.app.desktop = &w_.desktop;
}

} // namespace
} // namespace tillgrove::window
