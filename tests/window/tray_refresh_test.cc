// The tray's refresh: the tray changes only when the model it shows changes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.h"
#include "services/labels.h"
#include "support/window_app.h"
#include "window/tray_refresh.h"

namespace tillgrove::window
{
namespace
{

namespace net = boost::asio;

// Runs one refresh to completion by spawning refresh_tray on the window's io_context and running
// it until no work is left; restart() is needed because a run() that ran out of work leaves the
// context stopped, and a later run() would then return at once.
void refresh(test::WindowApp& w)
{
    core::spawn_reported(w.io, refresh_tray(w.app), "refresh");
    w.io.restart();
    w.io.run();
}

TEST(TrayRefresh, TheTrayChangesOnlyWhenItsModelDoes)
{
    test::WindowApp w;
    // As the window's start leaves it: the not-set-up model is shown.
    w.app.tray_shown = tray_model(std::nullopt, *w.services, core::State{}, 0, true);
    auto const labels = services::service_labels();
    // These are the desktop calls expected whenever the shown model changes while the computer is
    // not reachable: the menu, the level, then the tooltip, in that order.
    std::vector<std::string> const unreachable = {"tray_menu", "tray_level 2", "tray_tooltip Tillgrove: Not reachable"};
    struct Step
    {
        char const* name;
        std::function<void(test::WindowApp&)> change;
        std::vector<std::string> calls;
    };
    // The steps run in order on one shared w, so each step's expected calls depend on the state
    // left by the steps before it. For example, "the same inputs again" expects no calls only
    // because the step before already stored that model.
    std::vector<Step> const steps = {
        {"a computer not set up keeps the first tooltip", [](auto&) {}, {}},
        {"registered, no gate port",
         [](test::WindowApp& a)
         {
             a.app.state.computer_id = "c-1";
             a.app.state.hostname = "swift-otter.example";
         },
         unreachable},
        {"the same inputs again", [](auto&) {}, {}},
        {"a service that starts", [&](test::WindowApp& a) { a.services->running = {labels.engine}; }, unreachable},
        {"the parts flag alone changes nothing without a gate",
         [](test::WindowApp& a) { a.app.parts_current.store(false); },
         {}},
        {"a new address", [](test::WindowApp& a) { a.app.state.hostname = "calm-heron.example"; }, unreachable},
    };
    for (auto const& step : steps)
    {
        // Clearing first makes calls() hold only what this step's refresh did, so an empty list
        // means the tray was not touched.
        w.desktop.clear_calls();
        step.change(w);
        refresh(w);
        EXPECT_EQ(w.desktop.calls(), step.calls) << step.name;
    }
    auto const menu = w.desktop.tray_menu();
    ASSERT_GE(menu.size(), 3u);
    // The menu is the one built by the last refresh, so it shows the hostname set in the final
    // step.
    EXPECT_EQ(menu[1].text, "calm-heron.example");
    EXPECT_EQ(menu[3].text, "Engine \u00b7 running \u2014 Restart");
}

TEST(TrayRefresh, TheModelIsStoredAlsoWithoutATray)
{
    test::WindowApp w;
    // With no desktop, refresh still has to store the model in tray_shown, so that a later refresh
    // with a tray has something to compare against.
    w.app.desktop = nullptr;
    w.app.state.computer_id = "c-1";
    refresh(w);
    ASSERT_TRUE(w.app.tray_shown.has_value());
    EXPECT_EQ(w.app.tray_shown->headline, "\u25cf Not reachable");
    // Only computer_id is set here, so the stored model has no host.
    EXPECT_EQ(w.app.tray_shown->host, std::nullopt);
}

} // namespace
} // namespace tillgrove::window
