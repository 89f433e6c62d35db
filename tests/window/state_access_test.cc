// Changing the setup state from window commands: saved under the lock, kept in memory when the save
// fails, and no change lost when many commands change it at once.
#include <thread>

#include <gtest/gtest.h>

#include "core/async.h"
#include "support/window_app.h"
#include "window/state_access.h"

namespace tillgrove::window
{
namespace
{

namespace net = boost::asio;

TEST(StateAccess, AFailedSaveAnswersTheSystemTextAndKeepsTheChange)
{
    test::WindowApp w;
    // Root writes into read-only folders, so the save is made to fail by a folder where its
    // temporary file goes.
    std::filesystem::create_directory(w.sandbox.path("state.json.tmp"));
    std::optional<base::Result<void>> saved;
    std::optional<base::Result<core::State>> copy;
    core::spawn_reported(
        w.io,
        [&]() -> net::awaitable<void>
        {
            saved = co_await mutate_state(w.app, [](core::State& s) { core::add_step(s, "screen-skipped"); });
            copy = co_await copy_state(w.app);
        },
        "test");
    w.io.run();
    ASSERT_TRUE(saved && copy && *copy);
    ASSERT_FALSE(*saved);
    EXPECT_EQ(saved->error().message, "Is a directory");
    EXPECT_EQ((*copy)->steps_done, std::vector<std::string>{"screen-skipped"});
    EXPECT_FALSE(std::filesystem::exists(w.sandbox.path("state.json")));

    // The next successful save writes the change that stayed in memory.
    std::filesystem::remove(w.sandbox.path("state.json.tmp"));
    core::spawn_reported(
        w.io,
        [&]() -> net::awaitable<void>
        { saved = co_await mutate_state(w.app, [](core::State& s) { core::add_step(s, "phone"); }); },
        "test");
    w.io.restart();
    w.io.run();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done,
              (std::vector<std::string>{"screen-skipped", "phone"}));
}

TEST(StateAccess, ChangesMadeAtOnceFromManyThreadsAllLand)
{
    test::WindowApp w;
    std::vector<std::string> const steps{
        "sign-in", "check", "install", "agent", "projects", "address", "screen", "screen-skipped", "awake", "phone"};
    std::atomic<int> failures{0};
    for (int round = 0; round < 2; ++round)
    {
        for (auto const& step : steps)
        {
            core::spawn_reported(
                w.io,
                [&, step]() -> net::awaitable<void>
                {
                    auto change = [step](core::State& s)
                    {
                        core::add_step(s, step);
                    };
                    auto r = co_await mutate_state(w.app, change);
                    failures += r ? 0 : 1;
                },
                "test");
        }
    }
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([&] { w.io.run(); });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    auto sorted = [](std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(w.app.state.steps_done), sorted(steps));
    auto const text = w.sandbox.read("state.json");
    auto const parsed = core::parse_state(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, w.app.state);
}

} // namespace
} // namespace tillgrove::window
