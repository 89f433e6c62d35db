/*
 * Each fake keeps its inputs and outputs in public fields. The test fills registration, probes,
 * ready, account or running before the code runs, and reads calls, registered, installed,
 * login_item and restarts afterwards. Every coroutine returns at once, without waiting. Calls that
 * record nothing answer a fixed success, except verify_code, which answers an error.
 */
#pragma once

// Stand-ins for the collaborators of the address set-up: the platform service, the engine and the
// service manager. Each records what it was asked and answers what the test sets.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/maker_api.h"
#include "services/engine_client.h"
#include "services/service_manager.h"

namespace tillgrove::test
{

class FakePlatform final : public core::PlatformApi
{
  public:
    // One line per recorded call, in call order, such as "register t" or "probe t c-1"; tests
    // compare them as text.
    std::vector<std::string> calls;
    core::PlatformResult<core::Registration> registration = core::Registration{"c-1", "abc.example.net", "tunnel-1"};
    std::deque<core::PlatformResult<core::Probe>> probes; // the last one repeats
    std::optional<core::RegisterBody> registered;

    boost::asio::awaitable<core::PlatformResult<void>> send_code(std::string) override
    {
        co_return core::PlatformResult<void>{};
    }
    boost::asio::awaitable<core::PlatformResult<core::SignIn>>
    verify_code(std::string, std::string, std::string) override
    {
        co_return tl::unexpected(core::PlatformError{});
    }
    boost::asio::awaitable<core::PlatformResult<core::Registration>> register_computer(std::string token,
                                                                                       core::RegisterBody body) override
    {
        calls.push_back("register " + token);
        registered = body;
        co_return registration;
    }
    boost::asio::awaitable<core::PlatformResult<void>> update_ports(std::string token,
                                                                    std::string id,
                                                                    std::uint16_t app_port,
                                                                    std::optional<std::uint16_t> screen_port) override
    {
        // The screen port's value is not recorded; only whether one was given shows, as " screen"
        // or " null".
        calls.push_back("ports " + token + " " + id + " " + std::to_string(app_port) +
                        (screen_port ? " screen" : " null"));
        co_return core::PlatformResult<void>{};
    }
    boost::asio::awaitable<core::PlatformResult<core::Probe>> probe(std::string token, std::string id) override
    {
        calls.push_back("probe " + token + " " + id);
        // With nothing queued, every probe answers Probe{true, nullopt}.
        auto answer =
            probes.empty() ? core::PlatformResult<core::Probe>(core::Probe{true, std::nullopt}) : probes.front();
        // The front is popped only while more than one answer remains. With probes [a, b], the
        // first call answers a and pops it, and the second and all later calls answer b.
        if (probes.size() > 1)
        {
            probes.pop_front();
        }
        co_return answer;
    }
    boost::asio::awaitable<core::PlatformResult<void>>
    heartbeat(std::string, std::string, core::VersionMap, core::VersionMap) override
    {
        co_return core::PlatformResult<void>{};
    }
    boost::asio::awaitable<core::PlatformResult<void>> remove_computer(std::string, std::string) override
    {
        co_return core::PlatformResult<void>{};
    }
    boost::asio::awaitable<core::PlatformResult<void>> remove_device(std::string, std::string) override
    {
        co_return core::PlatformResult<void>{};
    }
};

class FakeEngine final : public services::EngineApi
{
  public:
    bool ready = true;
    // Default-constructed, so it holds success until the test sets an error.
    base::Result<void, services::EngineError> account{};

    boost::asio::awaitable<bool> wait_ready(std::chrono::milliseconds) override { co_return ready; }
    boost::asio::awaitable<base::Result<void, services::EngineError>>
    ensure_account(platform::SecretStore& store) override
    {
        // Stores a 32-character password only when the result is success and no password is stored
        // yet. A preset password is therefore kept, and a failing result leaves the store
        // untouched.
        if (account && !store.get("engine-password"))
        {
            (void)store.set("engine-password", std::string(32, 'p'));
        }
        co_return account;
    }
};

class FakeServices final : public services::ServiceManager
{
  public:
    std::vector<services::ServiceSpec> installed;
    std::optional<std::filesystem::path> login_item;

    // Accepts every spec, keeping duplicates in the order they came.
    base::Result<void> install(services::ServiceSpec const& spec) override
    {
        installed.push_back(spec);
        return {};
    }
    base::Result<void> enable_login_item(std::string const&, std::filesystem::path const& program) override
    {
        login_item = program;
        return {};
    }
    std::vector<std::string> restarts;
    base::Result<void> restart(std::string const& label) override
    {
        restarts.push_back(label);
        return {};
    }
    std::vector<std::string> running;
    bool is_running(std::string const& label) override
    {
        // True only for labels the test put in running; restart does not add to that list.
        return std::find(running.begin(), running.end(), label) != running.end();
    }
    // True once any login item was set, whatever label is asked about.
    bool login_item_enabled(std::string const&) override { return login_item.has_value(); }
    // Removal changes none of the recorded fields.
    base::Result<void> remove(std::string const&) override { return {}; }
};

} // namespace tillgrove::test
