// The coding agent's commands with stand-in programs: the agent is a script in a throw-away home,
// and npm is the data folder's node replaced by a script.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "services/installer.h"
#include "services/parts.h"
#include "support/fake_setup.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/agent_commands.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own App whose data folder and HOME both lie in a fresh sandbox, so agent
// scripts, npm output and state.json all land in folders that are deleted afterwards.
struct Harness
{
    net::io_context io;
    test::Sandbox sandbox;
    // HOME points into the sandbox for the harness's whole life; sandbox is declared before home,
    // so the folder exists when this initialiser runs.
    test::ScopedEnv home{"HOME", sandbox.path("home").string()};
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
    test::RecordingSink sink;
    App app{io.get_executor(),
            core::DataDir{sandbox.path("data")},
            std::make_shared<test::FakePlatform>(),
            std::make_shared<test::FakeServices>(),
            secrets,
            sink};

    Harness() { fs::create_directories(sandbox.path("home")); }

    // Runs one command coroutine until it finishes. The restart lets the same context run again
    // after an earlier call has drained it.
    template <class T> T run(net::awaitable<T> task)
    {
        std::optional<T> out;
        core::spawn_reported(
            io, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(task)); }, "command");
        io.restart();
        io.run();
        return std::move(*out);
    }

    // The status test expects this path to be reported, so a script written here makes the agent
    // count as installed.
    fs::path agent() const { return sandbox.path("home/.local/bin/claude"); }
    void write_agent(std::string const& body) const
    {
        fs::create_directories(agent().parent_path());
        test::write_script(agent(), "#!/bin/sh\n" + body);
    }
    // services::node_path decides where the script goes, and it receives the arguments the App
    // gives npm.
    void write_node(std::string const& body) const
    {
        auto const node = services::node_path(app.data);
        fs::create_directories(node.parent_path());
        test::write_script(node, "#!/bin/sh\n" + body);
    }
};

TEST(AgentCommands, StatusAndKey)
{
    Harness h;
    auto status = h.run(agent_status(h.app));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"({"installed":false,"path":null,"has_key":false})");

    // Writing the script first lets the next status report both installed and has_key as true.
    h.write_agent("exit 0\n");
    // Spaces, tabs and newlines around the key are trimmed before storing, as the stored "sk-1"
    // shows.
    auto saved = h.run(agent_save_key(h.app, " \t sk-1 \n"));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, json(nullptr));
    EXPECT_EQ(h.secrets->entries.at("agent-api-key"), "sk-1");
    status = h.run(agent_status(h.app));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"({"installed":true,"path":")" + h.agent().string() + R"(","has_key":true})");

    // A blank key removes the stored one, also when there is none left.
    for (int i = 0; i < 2; ++i)
    {
        auto removed = h.run(agent_save_key(h.app, "   "));
        ASSERT_TRUE(removed);
        EXPECT_FALSE(h.secrets->entries.contains("agent-api-key"));
    }
    EXPECT_EQ((*h.run(agent_status(h.app)))["has_key"], false);

    // With the store refusing writes, the store's own message reaches the answer unchanged.
    h.secrets->fail_sets = base::Error{base::ErrorCode::Unavailable, platform::StoreUnavailable};
    auto refused = h.run(agent_save_key(h.app, "sk-2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, platform::StoreUnavailable);
}

TEST(AgentCommands, InstallRunsTheDataFoldersNpm)
{
    struct Row
    {
        char const* name;
        std::optional<char const*> node; // none: no node installed
        std::optional<char const*> error;
    };
    // In the first row $5 is the --prefix folder, HOME/.local, so its script makes
    // HOME/.local/bin/claude where the agent is looked for. In the second row the first non-blank
    // stderr line, trimmed, becomes "err line". An error of nullptr asks only for some text after
    // the prefix.
    std::array<Row, 5> const rows{{
        {"installs and links the program",
         "echo \"$@\" > \"$HOME/npm-args\"\nmkdir -p \"$5/bin\" && touch \"$5/bin/claude\"\n",
         std::nullopt},
        {"fails with an error line", "printf '\\n\\n\\n  err line  \\nmore\\n' >&2\nexit 1\n", "err line"},
        {"fails without a word", "exit 3\n", "The coding agent didn't answer correctly."},
        {"finishes without the program", "exit 0\n", "it finished but the agent wasn't found"},
        {"no node", std::nullopt, nullptr},
    }};
    for (auto const& row : rows)
    {
        Harness h;
        if (row.node)
        {
            h.write_node(*row.node);
        }
        auto answer = h.run(agent_install(h.app));
        if (!row.error)
        {
            ASSERT_TRUE(answer) << row.name << ": " << answer.error().message;
            EXPECT_TRUE(fs::exists(h.agent())) << row.name;
            // The script is called with npm's CLI path first, then install, --global, --prefix and
            // the prefix folder, which is why $5 in the rows is that folder.
            EXPECT_EQ(h.sandbox.read("home/npm-args"),
                      services::npm_cli_path(h.app.data).string() + " install --global --prefix " +
                          h.sandbox.path("home/.local").string() +
                          " --no-audit --no-fund --loglevel=error @anthropic-ai/claude-code\n");
            continue;
        }
        ASSERT_FALSE(answer) << row.name;
        auto const& message = answer.error().message;
        EXPECT_TRUE(message.starts_with("Couldn't install the coding agent: ")) << message;
        // nullptr marks rows whose wording is not fixed, such as a missing node, where only
        // non-empty text after the prefix is checked.
        if (*row.error != nullptr)
        {
            EXPECT_EQ(message, std::string("Couldn't install the coding agent: ") + *row.error) << row.name;
        }
        else
        {
            EXPECT_GT(message.size(), std::string("Couldn't install the coding agent: ").size()) << row.name;
        }
    }
}

// The vendor's own installer links the program to its copy; an install here that leaves no working
// agent puts that link back and says so, and with ".local/bin" itself a link names it as the cause.
TEST(AgentCommands, AFailedInstallKeepsTheVendorsAgent)
{
    // npm links the program from "bin" by a path relative to it, as the real one does.
    constexpr char const* Links = "mkdir -p \"$5/lib/node_modules/@anthropic-ai/claude-code/bin\" \"$5/bin\"\n"
                                  "printf '#!/bin/sh\\necho npm\\n' > \"$5/lib/node_modules/@anthropic-ai/claude-code/"
                                  "bin/claude.exe\"\nchmod 755 \"$5/lib/node_modules/@anthropic-ai/claude-code/bin/"
                                  "claude.exe\"\nln -s ../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe "
                                  "\"$5/bin/claude\"\n";
    struct Row
    {
        char const* name;
        bool bin_is_a_link;
        char const* npm;
        std::string error; // after "Couldn't install the coding agent: ", with BIN and PROGRAMS for the
                           // folders; empty: the install works
    };
    // In the third row bin is a link to home/programs, so the relative link npm makes there
    // resolves from home and points to home/lib, which does not exist.
    Row const rows[] = {
        {"npm fails",
         false,
         "echo 'npm error network down.' >&2\nexit 1\n",
         "npm error network down. The agent that was there before is kept"},
        {"npm links nothing",
         false,
         "exit 0\n",
         "it finished but the agent wasn't found. The agent that was there before is kept"},
        {"the folder of programs is a link",
         true,
         Links,
         "it finished but the agent wasn't found: BIN is a link to PROGRAMS, so the link npm made in it doesn't lead "
         "to the agent. The agent that was there before is kept"},
        {"the folder of programs is a link, npm links nothing",
         true,
         "exit 0\n",
         "it finished but the agent wasn't found. The agent that was there before is kept"},
        {"npm links into a plain folder of programs", false, Links, ""},
    };
    for (auto const& row : rows)
    {
        Harness h;
        h.write_node(row.npm);
        // The vendor copy prints "vendor" and the npm copy prints "npm", so running the agent path
        // afterwards shows which one it leads to.
        test::write_script(h.sandbox.path("home/vendor/claude"), "#!/bin/sh\necho vendor\n");
        auto const bin = h.sandbox.path("home/.local/bin");
        fs::create_directories(h.sandbox.path("home/programs"));
        fs::create_directories(bin.parent_path());
        if (row.bin_is_a_link)
        {
            fs::create_directory_symlink(h.sandbox.path("home/programs"), bin);
        }
        else
        {
            fs::create_directories(bin);
        }
        // The agent starts as a link to the vendor's copy, the state a failed install must put
        // back; when bin is a link, this link lives in home/programs.
        fs::create_symlink(h.sandbox.path("home/vendor/claude"), h.agent());

        auto answer = h.run(agent_install(h.app));
        // Runs whatever the agent path leads to now, to see whose copy survived the install.
        auto const version = test::shell("'" + h.agent().string() + "' 2>&1");
        auto expected = row.error;
        // Only the first BIN and the first PROGRAMS in the expected text are replaced with the
        // real folder paths.
        for (auto const& [marker, folder] :
             {std::pair{"BIN", bin}, std::pair{"PROGRAMS", h.sandbox.path("home/programs")}})
        {
            if (auto at = expected.find(marker); at != std::string::npos)
            {
                expected.replace(at, std::string_view(marker).size(), folder.string());
            }
        }
        if (expected.empty())
        {
            ASSERT_TRUE(answer) << row.name << ": " << answer.error().message;
            EXPECT_EQ(version, "npm\n") << row.name;
            continue;
        }
        ASSERT_FALSE(answer) << row.name;
        EXPECT_EQ(answer.error().message, "Couldn't install the coding agent: " + expected) << row.name;
        EXPECT_EQ(version, "vendor\n") << row.name;
    }
}

TEST(AgentCommands, TestPassesRecordsTheStepOnceAndPassesTheKeyByEnvironment)
{
    Harness h;
    h.secrets->entries["agent-api-key"] = "sk-test";
    // The script saves its arguments joined by "|", the key it sees in its environment, and a file
    // only if a line arrives on stdin, then prints a JSON result of "ok".
    h.write_agent("printf '%s|' \"$@\" > \"$HOME/args\"\necho \"$ANTHROPIC_API_KEY\" > \"$HOME/key\"\n"
                  "read line && echo stdin-was-not-empty > \"$HOME/stdin\"\n"
                  "echo '{\"type\":\"result\",\"result\":\"ok\"}'\n");
    // Two passing runs must still leave the "agent" step recorded only once.
    for (int i = 0; i < 2; ++i)
    {
        auto answer = h.run(agent_test(h.app));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, json(nullptr));
    }
    EXPECT_EQ(h.sandbox.read("home/args"), "-p|Reply with the single word OK|--output-format|json|");
    EXPECT_EQ(h.sandbox.read("home/key"), "sk-test\n");
    // read succeeds only when a line arrives, so the missing file shows the agent got no input on
    // stdin.
    EXPECT_FALSE(fs::exists(h.sandbox.path("home/stdin")));
    EXPECT_EQ(h.app.state.steps_done, std::vector<std::string>{"agent"});
    // The step is saved to state.json as well as kept in memory.
    EXPECT_EQ(core::load_state(h.app.data.root / "state.json").steps_done, std::vector<std::string>{"agent"});
}

TEST(AgentCommands, TestWithoutAKeyLeavesTheInheritedOne)
{
    Harness h;
    // With no stored key, the variable the process inherited reaches the agent unchanged.
    test::ScopedEnv inherited{"ANTHROPIC_API_KEY", "from-the-session"};
    h.write_agent("echo \"$ANTHROPIC_API_KEY\" > \"$HOME/key\"\necho '{\"result\":\"OK\"}'\n");
    ASSERT_TRUE(h.run(agent_test(h.app)));
    EXPECT_EQ(h.sandbox.read("home/key"), "from-the-session\n");
}

TEST(AgentCommands, TestFailures)
{
    struct Row
    {
        char const* name;
        std::optional<char const*> agent; // none: not installed
        char const* message;
    };
    // The message is the trimmed result text when there is one, even "OK" with a failing exit
    // code, and with "\n  Invalid API key  \n" it becomes "Invalid API key". Without JSON it is
    // the first non-blank stderr line, or the fixed sentence when there is none.
    std::array<Row, 6> const rows{{
        {"not installed", std::nullopt, "Install the coding agent first."},
        {"plain text and an error line", "echo hello\nprintf '\\n\\n  boom  \\n' >&2\n", "boom"},
        {"plain text and no error output", "echo hello\n", "The coding agent didn't answer correctly."},
        {"a passing answer with a failing code", "echo '{\"result\":\"OK\"}'\nexit 1\n", "OK"},
        {"an answer without OK", "printf '%s\\n' '{\"result\":\"\\n  Invalid API key  \\n\"}'\n", "Invalid API key"},
        {"killed by a signal", "kill -9 $$\n", "The coding agent didn't answer correctly."},
    }};
    for (auto const& row : rows)
    {
        Harness h;
        if (row.agent)
        {
            h.write_agent(*row.agent);
        }
        auto answer = h.run(agent_test(h.app));
        ASSERT_FALSE(answer) << row.name;
        EXPECT_EQ(answer.error().message, row.message) << row.name;
        // No failure may record the agent step.
        EXPECT_TRUE(h.app.state.steps_done.empty()) << row.name;
    }
}

TEST(AgentCommands, TestPastTheLimitEndsTheAgentAndWhatItStarted)
{
    Harness h;
    h.write_agent("sleep 120 &\necho $! > \"$HOME/child\"\necho $$ > \"$HOME/agent\"\nwait\n");
    // The limit passed here is 1 s, while the message always names 90 seconds.
    auto answer = h.run(agent_test_within(h.app, 1s));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The coding agent didn't answer within 90 seconds.");
    // Both the agent shell and its background sleep must be gone within 5 s, so reaching the limit
    // ends what the agent started as well as the agent itself.
    for (char const* file : {"home/child", "home/agent"})
    {
        auto const pids = test::read_pids(h.sandbox.path(file));
        ASSERT_EQ(pids.size(), 1u) << file;
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pids[0]); }, 5s)) << file;
    }
}

} // namespace
} // namespace tillgrove::window
