// The watch on the data folder: the folder it holds gone ends the window application as a Quit does,
// unless its own uninstall took the folder, and a look that hangs holds neither the thread the watch
// shares with the heartbeat and the pairing watch nor a second look.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/window_app.h"
#include "window/folder_watch.h"
#include "window/turns.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once `done` holds, false when it hasn't within a margin no loaded machine comes near.
bool eventually(std::function<bool()> const& done)
{
    auto const limit = std::chrono::steady_clock::now() + 20s;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > limit)
        {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// True while this process holds a descriptor on `folder`.
bool held_open(fs::path const& folder)
{
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd", ec))
    {
        if (fs::read_symlink(entry.path(), ec) == folder)
        {
            return true;
        }
    }
    return false;
}

TEST(FolderWatch, TheFolderHeldGoneEndsTheApplicationUnlessItsOwnUninstallTookIt)
{
    struct Row
    {
        char const* name;
        bool own_uninstall;
        std::function<void(fs::path const&)> take;
        std::vector<std::string> calls;
    };
    std::vector<Row> const rows = {
        {"filled", false, [](fs::path const& root) { fs::create_directory(root / "engine"); }, {}},
        {"deleted", false, [](fs::path const& root) { fs::remove_all(root); }, {"exit 0"}},
        {"moved aside",
         false,
         [](fs::path const& root) { fs::rename(root, root.string() + ".deleting-1"); },
         {"exit 0"}},
        {"another made in its place",
         false,
         [](fs::path const& root)
         {
             fs::remove_all(root);
             fs::create_directory(root);
         },
         {"exit 0"}},
        {"moved aside by the window's uninstall",
         true,
         [](fs::path const& root) { fs::rename(root, root.string() + ".deleting-1"); },
         {}},
    };
    for (auto const& row : rows)
    {
        test::Sandbox outside;
        auto const root = outside.path("data");
        fs::create_directory(root);
        test::WindowApp w(std::make_shared<test::FakePlatform>(), root);
        // Shared with the looks' threads, which may outlive the row.
        auto const looks = std::make_shared<std::atomic<int>>(0);
        auto const counted = [looks](fs::path const& at, std::shared_ptr<platform::HeldFolder const> const& held)
        {
            auto finding = look_at_data_folder(at, held);
            ++*looks;
            return finding;
        };
        boost::asio::co_spawn(w.io, watch_data_folder(w.app, 10ms, counted), [](std::exception_ptr const&) {});
        std::thread runner([&w] { w.io.run(); });
        ASSERT_TRUE(eventually([&] { return held_open(root); })) << row.name;
        w.app.uninstalling.store(row.own_uninstall);
        row.take(root);
        // Three looks after the change: the watch has ended by then, or goes on for a folder still there.
        auto const before = looks->load();
        EXPECT_TRUE(eventually([&] { return looks->load() >= before + 3 || w.io.stopped(); })) << row.name;
        w.io.stop();
        runner.join();
        EXPECT_EQ(w.desktop.calls(), row.calls) << row.name;
    }
}

TEST(FolderWatch, AHungLookHoldsNeitherTheTurnsThreadNorASecondLook)
{
    test::Sandbox outside;
    test::WindowApp w(std::make_shared<test::FakePlatform>(), outside.root());
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    std::atomic<int> looks = 0;
    std::atomic<bool> answered_in_time = false;
    // A file server that answers only when the test says so, and at the latest after 10 s: then it finds
    // the folder gone.
    auto const hung = [&](fs::path const&, std::shared_ptr<platform::HeldFolder const> const&)
    {
        ++looks;
        answered_in_time = answered.wait_for(10s) == std::future_status::ready;
        return FolderFinding{true, nullptr};
    };
    // Another task on the same thread, as the heartbeat is.
    std::atomic<int> turns = 0;
    auto turning = [&]() -> boost::asio::awaitable<void>
    {
        boost::asio::steady_timer pause(w.io);
        for (;;)
        {
            ++turns;
            if (!co_await wait_for_turn(pause, 10ms))
            {
                co_return;
            }
        }
    };
    boost::asio::co_spawn(w.io, watch_data_folder(w.app, 10ms, hung), [](std::exception_ptr const&) {});
    boost::asio::co_spawn(w.io, turning(), [](std::exception_ptr const&) {});
    std::thread runner([&w] { w.io.run(); });
    ASSERT_TRUE(eventually([&] { return looks.load() == 1; }));
    auto const before = turns.load();
    EXPECT_TRUE(eventually([&] { return turns.load() >= before + 5; }));
    answer.set_value();
    EXPECT_TRUE(eventually([&] { return !w.desktop.calls().empty(); }));
    w.io.stop();
    runner.join();
    EXPECT_TRUE(answered_in_time.load()) << "the other task turned only once the look had ended";
    EXPECT_EQ(looks.load(), 1);
    EXPECT_EQ(w.desktop.calls(), std::vector<std::string>{"exit 0"});
}

} // namespace
} // namespace tillgrove::window
