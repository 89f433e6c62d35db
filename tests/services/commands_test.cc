#include <array>

#include <gtest/gtest.h>

#include "services/agent.h"
#include "services/commands.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

std::optional<std::string> env_of(Command const& command, std::string const& name)
{
    for (auto const& [key, value] : command.env)
    {
        if (key == name)
        {
            return value;
        }
    }
    return std::nullopt;
}

TEST(Commands, EngineOnLinux)
{
    core::DataDir const data{"/d", false};
    struct Row
    {
        char const* name;
        EngineInputs inputs;
        std::optional<std::uint16_t> port;
        std::optional<std::filesystem::path> projects;
        char const* path;
        char const* workspaces;
        std::optional<std::string> cli;
    };
    std::array<Row, 6> const rows{{
        {"empty pieces are skipped, nothing trimmed",
         {std::nullopt, "/home/u", "/a:: /b:", std::nullopt},
         std::nullopt,
         std::nullopt,
         "/d/git/cmd:/d/runtime/node/bin:/a: /b",
         "/home/u",
         std::nullopt},
        {"no caller PATH",
         {std::nullopt, "/home/u", std::nullopt, std::nullopt},
         3102,
         std::nullopt,
         "/d/git/cmd:/d/runtime/node/bin",
         "/home/u",
         std::nullopt},
        {"agent folder after ours, duplicates kept",
         {"/home/u/.local/bin/claude", "/home/u", "/usr/bin:/usr/bin", "sk-1"},
         std::nullopt,
         "/work",
         "/d/git/cmd:/d/runtime/node/bin:/home/u/.local/bin:/usr/bin:/usr/bin",
         "/work",
         "/home/u/.local/bin/claude"},
        {"no profile",
         {std::nullopt, std::nullopt, "/x", std::nullopt},
         std::nullopt,
         std::nullopt,
         "/d/git/cmd:/d/runtime/node/bin:/x",
         "",
         std::nullopt},
        {"agent without a parent folder",
         {"claude", std::nullopt, std::nullopt, std::nullopt},
         std::nullopt,
         std::nullopt,
         "/d/git/cmd:/d/runtime/node/bin",
         "",
         "claude"},
        {"only separators",
         {std::nullopt, std::nullopt, ":::", std::nullopt},
         std::nullopt,
         std::nullopt,
         "/d/git/cmd:/d/runtime/node/bin",
         "",
         std::nullopt},
    }};
    for (auto const& row : rows)
    {
        core::State state;
        state.engine_port = row.port;
        state.projects_dir = row.projects;
        auto const command = engine_command(data, state, row.inputs);
        EXPECT_EQ(command.program, "/d/runtime/node/bin/node") << row.name;
        EXPECT_EQ(command.args,
                  (std::vector<std::string>{
                      "/d/engine/node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js", "start"}))
            << row.name;
        std::vector<std::pair<std::string, std::string>> expected{
            {"HOST", "127.0.0.1"},
            {"SERVER_PORT", std::to_string(row.port.value_or(3101))},
            {"DATABASE_PATH", "/d/engine/auth.db"},
            {"WORKSPACES_ROOT", row.workspaces},
            {"PATH", row.path},
        };
        if (row.cli)
        {
            expected.emplace_back("CLAUDE_CLI_PATH", *row.cli);
        }
        if (row.inputs.api_key)
        {
            expected.emplace_back("ANTHROPIC_API_KEY", *row.inputs.api_key);
        }
        EXPECT_EQ(command.env, expected) << row.name;
    }
}

TEST(Commands, EngineWindowsFormsUseSemicolonsAndTheGitBash)
{
    core::DataDir const data{"C:/d", true};
    auto const command =
        engine_command(data, core::State{}, EngineInputs{std::nullopt, std::nullopt, "C:/A;;C:/B;", "k"});
    EXPECT_EQ(command.program, std::filesystem::path("C:/d/runtime/node/node.exe"));
    EXPECT_EQ(env_of(command, "PATH"), "C:/d/git/cmd;C:/d/runtime/node;C:/A;C:/B");
    EXPECT_EQ(env_of(command, "CLAUDE_CODE_GIT_BASH_PATH"), "C:/d/git/bin/bash.exe");
    ASSERT_EQ(command.env.size(), 7u);
    EXPECT_EQ(command.env.back().first, "ANTHROPIC_API_KEY");
}

TEST(Commands, ConnectorCarriesTheTokenOnlyInItsEnvironment)
{
    test::FakeSecretStore secrets;
    core::DataDir const data{"/d", false};
    auto without = connector_command(data, secrets);
    EXPECT_EQ(without.program, "/d/connector/cloudflared");
    EXPECT_EQ(without.args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
    EXPECT_TRUE(without.env.empty());

    secrets.entries["tunnel-token"] = "tok";
    auto with = connector_command(data, secrets);
    EXPECT_EQ(with.args, without.args);
    EXPECT_EQ(with.env, (std::vector<std::pair<std::string, std::string>>{{"TUNNEL_TOKEN", "tok"}}));
}

TEST(Commands, GateUsesTheSupervisorsDataFolder)
{
    core::DataDir const data{"/mine", false};
    ServiceSpec spec{"x.gate", "gate", {"/bin/tg", "run", "gate", "/theirs"}, "/l"};
    auto const command = gate_command(spec, data);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, "/bin/tg");
    EXPECT_EQ(command->args, (std::vector<std::string>{"run", "gate", "/mine"}));
    EXPECT_TRUE(command->env.empty());
    spec.program.clear();
    EXPECT_EQ(gate_command(spec, data), std::nullopt);
}

TEST(Commands, EngineReadsTheApiKeyAndThisProcessPath)
{
    test::FakeSecretStore secrets;
    test::ScopedEnv path("PATH", "/p1::/p2");
    core::DataDir const data{"/d", false};
    auto command = engine_command(data, core::State{}, std::nullopt, secrets);
    EXPECT_EQ(env_of(command, "PATH"), "/d/git/cmd:/d/runtime/node/bin:/p1:/p2");
    EXPECT_EQ(env_of(command, "ANTHROPIC_API_KEY"), std::nullopt);
    secrets.entries["agent-api-key"] = "sk";
    command = engine_command(data, core::State{}, std::nullopt, secrets);
    EXPECT_EQ(env_of(command, "ANTHROPIC_API_KEY"), "sk");

    test::ScopedEnv no_path("PATH", std::nullopt);
    command = engine_command(data, core::State{}, std::nullopt, secrets);
    EXPECT_EQ(env_of(command, "PATH"), "/d/git/cmd:/d/runtime/node/bin");
}

TEST(AgentPath, AnythingThatExistsThroughLinksCounts)
{
    test::Sandbox sandbox;
    auto const& profile = sandbox.root();
    EXPECT_EQ(agent_path(profile), std::nullopt);
    std::filesystem::create_directories(profile / ".local/bin");
    std::filesystem::create_symlink(profile / "nowhere", profile / ".local/bin/claude");
    EXPECT_EQ(agent_path(profile), std::nullopt) << "a dangling link";
    std::filesystem::remove(profile / ".local/bin/claude");
    std::filesystem::create_directories(profile / ".local/bin/claude");
    EXPECT_EQ(agent_path(profile), profile / ".local/bin/claude") << "a folder exists too";
    EXPECT_EQ(agent_path(profile, true), std::nullopt) << "the Windows name";
    sandbox.write(".local/bin/claude.exe", "");
    EXPECT_EQ(agent_path(profile, true), profile / ".local/bin/claude.exe");
}

} // namespace
} // namespace tillgrove::services
