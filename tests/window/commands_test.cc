// The command dispatcher and the argument binding, over the real table and over small tables of
// test bodies.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "support/window_app.h"
#include "window/commands.h"

namespace tillgrove::window
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;

// The answers one call got, in order; a call must get exactly one.
struct Answers
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<core::CommandAnswer> got;

    core::CommandReply reply()
    {
        return [this](core::CommandAnswer a)
        {
            std::lock_guard lock(mutex);
            got.push_back(std::move(a));
            arrived.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return !got.empty(); });
    }
};

TEST(CommandTable, HoldsTheThirtyThreeCommands)
{
    std::vector<std::string> names{"system_os"};
    for (auto const& row : command_table())
    {
        names.emplace_back(row.name);
    }
    std::vector<std::string> const expected{
        "system_os",           "state_get",       "sign_in_send_code",
        "sign_in_verify",      "signed_out",      "checks_run",
        "parts_install",       "parts_installed", "agent_status",
        "agent_install",       "agent_save_key",  "agent_test",
        "projects_candidates", "projects_choose", "address_get",
        "start_over",          "uninstall",       "awake_status",
        "awake_set",           "checks_all",      "checks_fix",
        "diagnostics_save",    "phone_code",      "phone_done",
        "gate_status",         "pairing_decide",  "phone_remove",
        "open_settings",       "open_help",       "screen_skip",
        "screen_check",        "tray_shown",      "quit",
    };
    EXPECT_EQ(names, expected);
}

TEST(CommandDispatcher, RefusesNamesThatAreNoCommand)
{
    struct Row
    {
        char const* label;
        std::string name;
    };
    std::array<Row, 6> const rows{{
        {"letter case", "State_get"},
        {"trailing blank", "state_get "},
        {"leading blank", " state_get"},
        {"empty", ""},
        {"shell's own plugin call", "plugin:event|listen"},
        {"embedded NUL", std::string("state_get\0", 10)},
    }};
    test::WindowApp w;
    auto dispatcher = make_command_dispatcher(w.app, w.io.get_executor());
    for (auto const& row : rows)
    {
        Answers answers;
        EXPECT_FALSE(dispatcher->dispatch(row.name, nlohmann::json::object(), answers.reply())) << row.label;
        w.io.run_for(20ms);
        w.io.restart();
        EXPECT_TRUE(answers.got.empty()) << row.label;
    }
}

// A table of test bodies: what the binding hands them, and how answers and failures are encoded.
struct Probe
{
    std::atomic<int> runs{0};
};
Probe probe;

net::awaitable<base::Result<Answer>> two_texts(App&, std::string email, std::string code)
{
    ++probe.runs;
    co_return Answer{email, code};
}
net::awaitable<base::Result<nlohmann::json>> one_flag(App&, bool allow)
{
    ++probe.runs;
    co_return nlohmann::json(allow);
}
net::awaitable<base::Result<void>> no_args(App&)
{
    ++probe.runs;
    co_return base::Result<void>{};
}
net::awaitable<base::Result<nlohmann::json>> throws(App&)
{
    ++probe.runs;
    throw std::runtime_error("it broke");
    co_return nlohmann::json();
}
net::awaitable<base::Result<nlohmann::json>> bad_utf8(App&)
{
    ++probe.runs;
    co_return nlohmann::json("a\xff"
                             "b");
}
net::awaitable<base::Result<nlohmann::json>> bad_utf8_error(App&)
{
    ++probe.runs;
    co_return base::fail("Could not read /tmp/\xfe: Is a directory");
}
net::awaitable<base::Result<Answer>> ordered(App&)
{
    ++probe.runs;
    Answer folder;
    folder["path"] = "/home/u/Code";
    folder["repos"] = 5;
    folder["protected"] = false;
    folder["absent"] = nullptr;
    co_return folder;
}

std::vector<CommandRow> const test_rows{
    command("two_texts", &two_texts, text("email"), text("code")),
    command("one_flag", &one_flag, boolean("allow")),
    command("no_args", &no_args),
    command("throws", &throws),
    command("bad_utf8", &bad_utf8),
    command("bad_utf8_error", &bad_utf8_error),
    command("ordered", &ordered),
};

TEST(CommandBinding, ReadsArgumentsStrictlyAndAnswersInOrder)
{
    struct Row
    {
        char const* label;
        char const* command;
        nlohmann::json args;
        bool ok;
        std::string text;
        bool body_runs;
    };
    std::array<Row, 15> const rows{{
        {"both texts", "two_texts", {{"email", "a@b.c"}, {"code", "123"}}, true, R"(["a@b.c","123"])", true},
        {"missing second key",
         "two_texts",
         {{"email", "a"}},
         false,
         "command two_texts missing required key code",
         false},
        {"the first failing argument answers",
         "two_texts",
         {{"code", 5}},
         false,
         "command two_texts missing required key email",
         false},
        {"no argument object", "two_texts", nullptr, false, "command two_texts missing required key email", false},
        {"number for text",
         "two_texts",
         {{"email", 7}, {"code", "1"}},
         false,
         "invalid args `email` for command `two_texts`: invalid type: integer `7`, expected a string",
         false},
        {"null for text",
         "two_texts",
         {{"email", "a"}, {"code", nullptr}},
         false,
         "invalid args `code` for command `two_texts`: invalid type: null, expected a string",
         false},
        {"string for boolean",
         "one_flag",
         {{"allow", "true"}},
         false,
         "invalid args `allow` for command `one_flag`: invalid type: string \"true\", expected a boolean",
         false},
        {"number for boolean",
         "one_flag",
         {{"allow", 1}},
         false,
         "invalid args `allow` for command `one_flag`: invalid type: integer `1`, expected a boolean",
         false},
        {"extra keys are ignored", "one_flag", {{"allow", false}, {"x", 1}}, true, "false", true},
        {"no-argument command without an object", "no_args", nullptr, true, "null", true},
        {"no-argument command with an empty object", "no_args", nlohmann::json::object(), true, "null", true},
        {"a throwing body answers its text", "throws", nullptr, false, "it broke", true},
        {"invalid UTF-8 in an answer is replaced",
         "bad_utf8",
         nullptr,
         true,
         "\"a\xef\xbf\xbd"
         "b\"",
         true},
        {"invalid UTF-8 in an error is replaced",
         "bad_utf8_error",
         nullptr,
         false,
         "Could not read /tmp/\xef\xbf\xbd: Is a directory",
         true},
        {"records keep their keys in order",
         "ordered",
         nullptr,
         true,
         R"({"path":"/home/u/Code","repos":5,"protected":false,"absent":null})",
         true},
    }};
    test::WindowApp w;
    CommandDispatcher dispatcher(w.app, w.io.get_executor(), test_rows);
    for (auto const& row : rows)
    {
        probe.runs = 0;
        Answers answers;
        ASSERT_TRUE(dispatcher.dispatch(row.command, row.args, answers.reply())) << row.label;
        w.io.run();
        w.io.restart();
        ASSERT_EQ(answers.got.size(), 1u) << row.label;
        EXPECT_EQ(answers.got[0].ok, row.ok) << row.label;
        EXPECT_EQ(answers.got[0].text, row.text) << row.label;
        EXPECT_EQ(probe.runs.load(), row.body_runs ? 1 : 0) << row.label;
    }
}

// A command that waits until the test lets it go.
net::awaitable<base::Result<nlohmann::json>> slow(App&)
{
    auto ex = co_await net::this_coro::executor;
    net::steady_timer pause(ex, 30s);
    while (probe.runs.load() == 0)
    {
        pause.expires_after(5ms);
        co_await pause.async_wait(core::use_nothrow);
    }
    co_return nlohmann::json("slow done");
}
std::vector<CommandRow> const slow_rows{command("slow", &slow)};

TEST(CommandDispatcher, SystemOsAnswersAtOnceWhileAnotherCommandRuns)
{
    probe.runs = 0;
    test::WindowApp w;
    CommandDispatcher dispatcher(w.app, w.io.get_executor(), slow_rows);
    auto work = net::make_work_guard(w.io);
    std::thread runner([&] { w.io.run(); });

    Answers slow_answer;
    ASSERT_TRUE(dispatcher.dispatch("slow", nullptr, slow_answer.reply()));
    Answers os;
    ASSERT_TRUE(dispatcher.dispatch("system_os", nullptr, os.reply()));
    // Answered before dispatch returned, on this thread.
    ASSERT_EQ(os.got.size(), 1u);
    EXPECT_TRUE(os.got[0].ok);
    EXPECT_EQ(os.got[0].text, "\"linux\"");
    EXPECT_FALSE(slow_answer.wait(50ms));

    probe.runs = 1;
    ASSERT_TRUE(slow_answer.wait(10s));
    EXPECT_EQ(slow_answer.got[0].text, "\"slow done\"");
    work.reset();
    runner.join();
}

TEST(CommandDispatcher, ACallDroppedByTheRuntimeIsStillAnswered)
{
    test::WindowApp w;
    Answers answers;
    {
        net::io_context runtime;
        CommandDispatcher dispatcher(w.app, runtime.get_executor(), test_rows);
        ASSERT_TRUE(dispatcher.dispatch("no_args", nullptr, answers.reply()));
        EXPECT_TRUE(answers.got.empty());
    }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_FALSE(answers.got[0].ok);
    EXPECT_EQ(answers.got[0].text, CommandAbandoned);
}

} // namespace
} // namespace tillgrove::window
