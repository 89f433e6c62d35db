// The watch on the data folder: which looks find it gone, and the window application it ends as a Quit
// does, unless its own uninstall took the folder.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "support/window_app.h"
#include "window/folder_watch.h"

namespace tillgrove::window
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FolderWatch, TheFolderFirstSeenIsWatchedUntilItGoes)
{
    platform::FolderIdentity const a{1, 10, 100};
    platform::FolderIdentity const b{1, 10, 200};
    struct Row
    {
        char const* name;
        std::vector<std::optional<platform::FolderIdentity>> looks;
        std::vector<bool> gone;
    };
    std::vector<Row> const rows = {
        {"kept", {a, a, a}, {false, false, false}},
        {"deleted or moved aside", {a, std::nullopt}, {false, true}},
        {"another made in its place, the same number", {a, b}, {false, true}},
        {"a first start: nothing until the set-up makes it",
         {std::nullopt, std::nullopt, a, a},
         {false, false, false, false}},
        {"made, then deleted", {std::nullopt, a, std::nullopt}, {false, false, true}},
    };
    for (auto const& row : rows)
    {
        FolderWatch watch;
        std::vector<bool> gone;
        for (auto const& look : row.looks)
        {
            gone.push_back(watch.gone(look));
        }
        EXPECT_EQ(gone, row.gone) << row.name;
    }
}

TEST(FolderWatch, AFolderGoneEndsTheApplicationUnlessItsOwnUninstallTookIt)
{
    struct Row
    {
        char const* name;
        bool own_uninstall;
        std::function<void(fs::path const&)> take;
        std::vector<std::string> calls;
    };
    std::vector<Row> const rows = {
        {"deleted", false, [](fs::path const& root) { fs::remove_all(root); }, {"exit 0"}},
        {"moved aside",
         false,
         [](fs::path const& root) { fs::rename(root, root.string() + ".deleting-1"); },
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
        boost::asio::co_spawn(w.io, watch_data_folder(w.app, 10ms), [](std::exception_ptr const&) {});
        // The first look, which finds the folder; the watch then waits for its next turn.
        w.io.poll();
        w.app.uninstalling.store(row.own_uninstall);
        row.take(root);
        // Returns once the watch has ended.
        w.io.run();
        EXPECT_EQ(w.desktop.calls(), row.calls) << row.name;
    }
}

} // namespace
} // namespace tillgrove::window
