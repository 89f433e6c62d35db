// One real install through the setup window's commands: Node.js packed at test time by GNU tar (this
// machine's node behind a wrapper, its real npm copied in) and served on loopback with the connector
// where their publishers serve them, checked against the digests published beside them, then the
// engine and viewer packages and the coding agent installed by that npm from the npm registry, then
// the agent run against a stand-in model API.
// npm's cache lives outside the checkout ($TILLGROVE_TEST_CACHE, else /var/cache/tillgrove-test), so
// later runs take less time.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/state.h"
#include "services/agent.h"
#include "services/installer.h"
#include "services/parts.h"
#include "support/parts_server.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/run_async.h"
#include "support/sandbox.h"
#include "support/window_app.h"

namespace tillgrove::services
{
namespace
{

namespace fs = std::filesystem;
namespace net = boost::asio;

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

constexpr char const* ModelStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":"
    "\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"OK\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":1}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

std::string cache_root()
{
    char const* root = std::getenv("TILLGROVE_TEST_CACHE");
    return root != nullptr && *root != '\0' ? root : "/var/cache/tillgrove-test";
}

TEST(PartsRealInstall, EngineViewerAndAgentFromTheRegistry)
{
    test::Sandbox box;
    test::ScopedEnv cache("npm_config_cache", cache_root() + "/npm-cache");
    test::ScopedEnv home("HOME", box.path("home").string());
    // Native packages build against this machine's node headers: its release headers are on a server
    // this machine can't reach.
    test::ScopedEnv headers("npm_config_nodedir", "/usr");
    fs::create_directories(box.path("home"));

    auto const node_version = trimmed(test::shell("node --version"));
    auto const npm_root = trimmed(test::shell("dirname \"$(dirname \"$(readlink -f \"$(command -v npm)\")\")\""));
    ASSERT_TRUE(fs::exists(fs::path(npm_root) / "bin/npm-cli.js")) << npm_root;
    auto const top = "node-" + node_version + "-linux-x64";
    test::shell("set -e; cd '" + box.root().string() + "'; mkdir -p stage/" + top + "/bin stage/" + top +
                "/lib/node_modules; cp -rL '" + npm_root + "' stage/" + top +
                "/lib/node_modules/npm; printf '#!/bin/sh\\nexec " + trimmed(test::shell("command -v node")) +
                " \"$@\"\\n' > stage/" + top + "/bin/node; chmod 755 stage/" + top +
                "/bin/node; ln -s ../lib/node_modules/npm/bin/npm-cli.js stage/" + top +
                "/bin/npm; tar -C stage -czf node.tar.gz " + top);
    box.write("cloudflared", "#!/bin/sh\necho cloudflared version 2026.10.5\n");

    // Both downloads where their publishers serve them, with the digests they publish beside them;
    // the manifest pins neither.
    auto digest = [&](char const* name)
    {
        return *core::sha256_file_hex(box.path(name));
    };
    auto const node_path = "/dist/" + node_version + "/" + top + ".tar.gz";
    auto const connector_path = "/releases/cloudflare/cloudflared/releases/download/2026.10.5/cloudflared-linux-amd64";
    nlohmann::json const record = {
        {"tag_name", "2026.10.5"},
        {"assets", {{{"name", "cloudflared-linux-amd64"}, {"digest", "sha256:" + digest("cloudflared")}}}}};
    test::PlatformStandIn server(
        nlohmann::json{{"rules",
                        nlohmann::json::array({
                            {{"path", node_path}, {"file", box.path("node.tar.gz").string()}},
                            {{"path", "/dist/" + node_version + "/SHASUMS256.txt"},
                             {"body", digest("node.tar.gz") + "  " + top + ".tar.gz\n"}},
                            {{"path", connector_path}, {"file", box.path("cloudflared").string()}},
                            {{"path", "/api/repos/cloudflare/cloudflared/releases/tags/2026.10.5"}, {"json", record}},
                        })}});
    test::PublishersEnv publishers(
        {server.origin() + "/dist/", server.origin() + "/releases/", server.origin() + "/api/"});
    Parts parts;
    parts.node = {node_version, server.origin() + node_path, UnpinnedDigest, std::nullopt};
    parts.connector = {"2026.10.5", server.origin() + connector_path, UnpinnedDigest, "exe"};
    parts.engine = {"@cloudcli-ai/cloudcli", "1.37.3"};
    parts.viewer = {"@novnc/novnc", "1.7.0"};

    // The install step and then the agent's install, as the setup window runs them.
    test::WindowApp window(std::make_shared<test::FakePlatform>(), box.path("data"));
    window.app.parts_manifest = [&parts]
    {
        return parts;
    };
    auto const data = window.app.data;
    auto const installed = window.invoke("parts_install");
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(core::load_state(data.root / "state.json").steps_done, std::vector<std::string>{"install"});
    EXPECT_EQ(installed_versions(data),
              (InstalledVersions{
                  {"connector", "2026.10.5"}, {"engine", "1.37.3"}, {"node", node_version}, {"viewer", "1.7.0"}}));
    std::vector<std::string> messages;
    for (auto const& [name, payload] : window.events.events())
    {
        if (name == "install-progress")
        {
            messages.push_back(payload["message"].get<std::string>());
        }
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Downloading Node",
                                        "Node ready",
                                        "Downloading the connector",
                                        "Connector ready",
                                        "Installing the engine",
                                        "Engine ready"}));
    EXPECT_TRUE(fs::exists(data.root / "engine/node_modules/@novnc/novnc/core/rfb.js"));
    EXPECT_TRUE(fs::is_symlink(data.root / "runtime/node/bin/npm"));

    // The agent, installed by the data folder's npm into the home's .local.
    auto const agent_installed = window.invoke("agent_install");
    ASSERT_TRUE(agent_installed.ok) << agent_installed.text;
    auto const agent = agent_path(box.path("home"));
    ASSERT_EQ(agent, box.path("home/.local/bin/claude"));
    auto const version = test::shell("'" + agent->string() + "' --version");
    EXPECT_FALSE(version.empty());

    // Again: nothing to change.
    net::thread_pool pool(2);
    auto again = test::run_async(install_agent(data, box.path("home"), pool.get_executor()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(test::shell("'" + agent->string() + "' --version"), version);

    // The real agent against a stand-in model API on loopback: one that streams "OK" passes.
    test::PlatformStandIn model(
        nlohmann::json{{"rules",
                        nlohmann::json::array({{{"path", "/v1/messages"},
                                                {"headers", {{"content-type", "text/event-stream"}}},
                                                {"body", ModelStream}}})}});
    test::ScopedEnv base_url("ANTHROPIC_BASE_URL", model.origin());
    test::ScopedEnv quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    auto passed = test::run_async(run_agent_test(*agent, std::string("sk-ant-test-key")));
    EXPECT_TRUE(passed) << passed.error().message();
    ASSERT_FALSE(model.requests().empty());

    // One that only answers errors keeps the agent retrying past the limit; it is ended with its group.
    model.set_script(
        {{"rules",
          nlohmann::json::array(
              {{{"status", 529}, {"json", {{"type", "error"}, {"error", {{"type", "overloaded_error"}}}}}}})}});
    auto timed_out = test::run_async(run_agent_test(*agent, std::string("sk-ant-test-key"), std::chrono::seconds(20)));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "The coding agent didn't answer within 90 seconds.");
    EXPECT_EQ(test::shell("pgrep -f '" + box.root().string() + "/home/[.]local' | wc -l"), "0\n");
}

// The vendor's own installer links ~/.local/bin/claude to its copy; npm stops at a link it didn't make.
// Installing here again replaces that link with a working agent and leaves the vendor's copy alone.
// A data folder whose node and npm are this machine's.
core::DataDir data_with_this_machines_npm(test::Sandbox const& box)
{
    auto const npm_root = trimmed(test::shell("dirname \"$(dirname \"$(readlink -f \"$(command -v npm)\")\")\""));
    core::DataDir data{box.path("data")};
    fs::create_directories(data.root / "runtime/node/bin");
    fs::create_directories(data.root / "runtime/node/lib/node_modules");
    fs::create_symlink(trimmed(test::shell("readlink -f \"$(command -v node)\"")), node_path(data));
    fs::create_directory_symlink(npm_root, data.root / "runtime/node/lib/node_modules/npm");
    return data;
}

TEST(PartsRealInstall, TheAgentInstallsOverTheVendorsOwnLink)
{
    test::Sandbox box;
    test::ScopedEnv cache("npm_config_cache", cache_root() + "/npm-cache");
    test::ScopedEnv home("HOME", box.path("home").string());
    auto const data = data_with_this_machines_npm(box);

    auto const vendor = box.path("home/.local/share/claude/versions/9.9.9");
    box.write("home/.local/share/claude/versions/9.9.9", "#!/bin/sh\necho vendor\n");
    fs::permissions(vendor, fs::perms::owner_all);
    fs::create_directories(box.path("home/.local/bin"));
    fs::create_symlink("../share/claude/versions/9.9.9", box.path("home/.local/bin/claude"));

    net::thread_pool pool(1);
    auto agent = test::run_async(install_agent(data, box.path("home"), pool.get_executor()));
    ASSERT_TRUE(agent) << agent.error().message();
    auto const version = test::shell("'" + agent->string() + "' --version");
    EXPECT_NE(version, "vendor\n");
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(box.read("home/.local/share/claude/versions/9.9.9"), "#!/bin/sh\necho vendor\n");

    // Installing twice simply installs again.
    auto again = test::run_async(install_agent(data, box.path("home"), pool.get_executor()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(test::shell("'" + again->string() + "' --version"), version);
}

// With ~/.local/bin a link to another folder, the link npm makes there leads nowhere: the vendor's
// agent linked there before is put back and still starts, and the error says why.
TEST(PartsRealInstall, WithTheFolderOfProgramsALinkTheVendorsAgentStays)
{
    test::Sandbox box;
    test::ScopedEnv cache("npm_config_cache", cache_root() + "/npm-cache");
    test::ScopedEnv home("HOME", box.path("home").string());
    auto const data = data_with_this_machines_npm(box);

    box.write("home/vendor/claude", "#!/bin/sh\necho vendor\n");
    fs::permissions(box.path("home/vendor/claude"), fs::perms::owner_all);
    fs::create_directories(box.path("home/programs"));
    fs::create_directories(box.path("home/.local"));
    fs::create_directory_symlink(box.path("home/programs"), box.path("home/.local/bin"));
    fs::create_symlink(box.path("home/vendor/claude"), box.path("home/programs/claude"));

    net::thread_pool pool(1);
    auto agent = test::run_async(install_agent(data, box.path("home"), pool.get_executor()));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(),
              "Couldn't install the coding agent: it finished but the agent wasn't found: " +
                  box.path("home/.local/bin").string() + " is a link to " + box.path("home/programs").string() +
                  ", so the link npm made in it doesn't lead to the agent. The agent that was there before is kept");
    EXPECT_EQ(test::shell("'" + box.path("home/.local/bin/claude").string() + "'"), "vendor\n");
}

} // namespace
} // namespace tillgrove::services
