// The address_get window command over the set-up sequence, with the set-up's collaborators faked.
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "support/fake_setup.h"
#include "support/sandbox.h"
#include "support/window_app.h"
#include "window/address_command.h"

namespace tillgrove::window
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;

// Wires an App to a faked platform, faked services and an in-memory secret store over a sandbox
// data folder, with one io_context that each test runs until no work is left.
struct Harness
{
    net::io_context io;
    test::Sandbox sandbox;
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
    std::shared_ptr<test::FakePlatform> platform = std::make_shared<test::FakePlatform>();
    std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
    test::RecordingSink sink;
    App app{io.get_executor(), core::DataDir{sandbox.root()}, platform, services, secrets, sink};
    AddressTiming timing{20ms, 300ms, 1s};

    Harness()
    {
        // Seeds the credential store with a platform token before any command reads it.
        secrets->entries["platform-token"] = "tok";
        // The port argument is ignored and every engine the App asks for is a FakeEngine.
        app.engine_factory = [](std::uint16_t) -> base::Result<std::unique_ptr<services::EngineApi>>
        {
            return std::unique_ptr<services::EngineApi>(std::make_unique<test::FakeEngine>());
        };
    }
};

TEST(AddressCommand, AnswersTheAddressAndSendsTheStages)
{
    Harness h;
    std::optional<base::Result<nlohmann::json>> answer;
    // address_get runs as a coroutine on the harness context, and io.run() returns only once it
    // and all the work it posted are finished.
    core::spawn_reported(
        h.io, [&]() -> net::awaitable<void> { answer = co_await address_get(h.app, h.timing); }, "address_get");
    h.io.run();
    ASSERT_TRUE(answer && *answer) << (answer ? (*answer).error().message : "no answer");
    EXPECT_EQ(**answer, "abc.example.net");
    // The set-up sends five stage events in all, so adding or removing a stage changes this count.
    ASSERT_EQ(h.sink.events().size(), 5u);
    EXPECT_EQ(h.sink.events().front(),
              (std::pair<std::string, nlohmann::json>{"address-progress", "Starting the engine"}));
    EXPECT_EQ(h.app.state.hostname, "abc.example.net");
    EXPECT_TRUE(core::has_step(h.app.state, "address"));
}

// The set-up runs for minutes; what other commands record meanwhile must survive it, in memory and in
// state.json.
TEST(AddressCommand, ChangesMadeWhileItRunsAreKept)
{
    Harness h;
    // The first two probes fail and the third succeeds, so the set-up is still running while the
    // other coroutine edits the state.
    h.platform->probes = {
        core::Probe{false, std::nullopt}, core::Probe{false, std::nullopt}, core::Probe{true, std::nullopt}};
    std::optional<base::Result<nlohmann::json>> answer;
    std::optional<base::Result<nlohmann::json>> second;
    core::spawn_reported(
        h.io, [&]() -> net::awaitable<void> { answer = co_await address_get(h.app, h.timing); }, "address_get");
    core::spawn_reported(
        h.io,
        [&]() -> net::awaitable<void>
        {
            // Once the set-up is probing, another command records a folder and a step and saves.
            net::steady_timer t(h.io, 5ms);
            // Polls every 5 ms until the set-up has stored a hostname, which shows it has got past
            // registration.
            while (!h.app.state.hostname)
            {
                co_await t.async_wait(core::use_nothrow);
                t.expires_after(5ms);
            }
            // The edit takes state_lock as a real command would, so the edit and its save cannot
            // interleave with the set-up's own writes.
            auto guard = co_await h.app.state_lock.lock();
            h.app.state.projects_dir = "/home/u/code";
            core::add_step(h.app.state, "projects");
            EXPECT_TRUE(core::save_state(h.app.state, h.sandbox.path("state.json")));
            guard.unlock();
            // A second address_get while the first still runs must answer AddressBusy instead of
            // starting another set-up.
            second = co_await address_get(h.app, h.timing);
        },
        "other command");
    h.io.run();
    ASSERT_TRUE(answer && *answer);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(second->error().message, AddressBusy);

    auto const saved = core::load_state(h.sandbox.path("state.json"));
    // Both the live state and the reloaded file must keep the other command's folder and step next
    // to the set-up's hostname and step, with "projects" first because it was added first.
    for (core::State const* state : {static_cast<core::State const*>(&h.app.state), &saved})
    {
        EXPECT_EQ(state->projects_dir, std::filesystem::path("/home/u/code"));
        EXPECT_EQ(state->steps_done, (std::vector<std::string>{"projects", "address"}));
        EXPECT_EQ(state->hostname, "abc.example.net");
    }
}

TEST(AddressCommand, FailureAnswersTheSentenceAndKeepsWhatWasSaved)
{
    Harness h;
    // Registration fails with the text "busy", which the answer wraps in its sentence.
    h.platform->registration = tl::unexpected(core::PlatformError{core::PlatformErrorKind::AddressFailed, 0, "busy"});
    std::optional<base::Result<nlohmann::json>> answer;
    core::spawn_reported(
        h.io, [&]() -> net::awaitable<void> { answer = co_await address_get(h.app, h.timing); }, "address_get");
    h.io.run();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "Couldn't create your address: busy");
    // The ports chosen before registration stay in the state after the failure; only the address
    // step is left undone.
    EXPECT_TRUE(h.app.state.engine_port);
    EXPECT_TRUE(h.app.state.gate_port);
    EXPECT_FALSE(core::has_step(h.app.state, "address"));

    // The flag is released: a new attempt runs.
    h.platform->registration = core::Registration{"c-1", "abc.example.net", "t"};
    answer.reset();
    // The second attempt needs restart because the context stopped once its first run ran out of
    // work.
    core::spawn_reported(
        h.io, [&]() -> net::awaitable<void> { answer = co_await address_get(h.app, h.timing); }, "address_get");
    h.io.restart();
    h.io.run();
    ASSERT_TRUE(answer && *answer);
}

} // namespace
} // namespace tillgrove::window
