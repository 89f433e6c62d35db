/*
 * Implements the coding agent's setup commands: status, install, key save and a test run. Reads
 * and writes of the credential store go to app.blocking through core::run_blocking, so they stay
 * off the runtime's threads. Each blocking lambda captures a copy of the shared secrets pointer
 * and of any value it needs, not the App itself. agent_test hands off to agent_test_within. That
 * function finds the agent program and reads the stored key, then runs the test. Only after a pass
 * does it take state_lock, add the "agent" step and save the state file.
 */
#include "window/agent_commands.h"

#include "core/async.h"
#include "core/data_dir.h"
#include "core/utf8.h"
#include "platform/folders.h"
#include "services/parts.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

constexpr char const* AgentKey = "agent-api-key";

// Without a profile folder the lookups go relative to the working folder, and as a rule find nothing.
std::filesystem::path profile()
{
    auto folder = platform::profile_folder();
    // An empty path comes back instead of an error, so callers never branch on a missing profile
    // folder.
    return folder ? *folder : std::filesystem::path();
}

} // namespace

// Every co_await below gets named values: GCC 12 destroys a temporary passed into a co_await twice.
TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::ordered_json>> agent_status(App& app)
{
    auto const blocking = app.blocking.get_executor();
    // The capture copies the secrets pointer and the windows value, so the task running on the
    // pool holds its own references to both.
    auto status = [secrets = app.secrets, windows = app.data.windows]
    {
        // The agent lookup runs inside the blocking task, on the pool rather than on the runtime.
        auto const path = services::agent_path(profile(), windows);
        // Only whether a key exists matters; the value is dropped here.
        bool const has_key = secrets->get(AgentKey).has_value();
        nlohmann::ordered_json answer;
        answer["installed"] = path.has_value();
        // "path" is null exactly when "installed" is false, so the two fields always agree.
        answer["path"] = path ? nlohmann::ordered_json(path->string()) : nlohmann::ordered_json(nullptr);
        answer["has_key"] = has_key;
        return base::Result<nlohmann::ordered_json>(std::move(answer));
    };
    co_return co_await core::run_blocking(blocking, std::move(status));
}

net::awaitable<base::Result<nlohmann::json>> agent_install(App& app)
{
    auto const home = profile();
    auto const blocking = app.blocking.get_executor();
    auto installed = co_await services::install_agent(app.data, home, blocking);
    // Only the error's message() text reaches the caller; the error's own type is dropped.
    if (!installed)
    {
        co_return base::fail(installed.error().message());
    }
    // A JSON null is the success answer.
    co_return nlohmann::json(nullptr);
}

net::awaitable<base::Result<nlohmann::json>> agent_save_key(App& app, std::string const& key)
{
    auto const blocking = app.blocking.get_executor();
    // The key is trimmed here, on the calling thread, and captured as an owned string. The pool
    // task therefore does not depend on the caller's reference.
    auto save = [secrets = app.secrets,
                 trimmed = std::string(core::trim_white_space(key))]() -> base::Result<nlohmann::json>
    {
        // Input that is only white space, for example "  \n", trims to empty and deletes the
        // stored key. The result of remove is not checked.
        if (trimmed.empty())
        {
            secrets->remove(AgentKey);
            return nlohmann::json(nullptr);
        }
        // A failure of set passes the store's own error through unchanged.
        if (auto stored = secrets->set(AgentKey, trimmed); !stored)
        {
            return tl::unexpected(stored.error());
        }
        return nlohmann::json(nullptr);
    };
    co_return co_await core::run_blocking(blocking, std::move(save));
}

net::awaitable<base::Result<nlohmann::json>> agent_test(App& app)
{
    // Uses the product's limit, services::AgentTestLimit.
    co_return co_await agent_test_within(app, services::AgentTestLimit);
}

net::awaitable<base::Result<nlohmann::json>> agent_test_within(App& app, std::chrono::milliseconds limit)
{
    auto const program = services::agent_path(profile(), app.data.windows);
    // This check comes before the key read, so a missing agent fails with AgentMissing without
    // touching the credential store.
    if (!program)
    {
        co_return base::fail(services::AgentMissing);
    }
    auto const blocking = app.blocking.get_executor();
    auto read_key = [secrets = app.secrets]
    {
        return secrets->get(AgentKey);
    };
    // The key is handed on exactly as get returned it, whether or not one is stored.
    auto const key = co_await core::run_blocking(blocking, std::move(read_key));
    auto passed = co_await services::run_agent_test(*program, key, limit);
    if (!passed)
    {
        co_return base::fail(passed.error().message());
    }
    // The guard is held through add_step and the save, as App requires, and is released when the
    // coroutine returns.
    auto guard = co_await app.state_lock.lock();
    core::add_step(app.state, "agent");
    if (auto saved = core::save_state(app.state, app.data.root / core::StateFile); !saved)
    {
        co_return tl::unexpected(saved.error());
    }
    co_return nlohmann::json(nullptr);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
