// The tray's model, menu and tooltip as plain values.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/labels.h"
#include "services/service_manager.h"
#include "window/tray_menu.h"

namespace tillgrove::window
{
namespace
{

using Level = core::TrayLevel;

// Services that run as told; remembers the order in which it was asked.
class RunningServices final : public services::ServiceManager
{
  public:
    // Holds the short names "engine", "gate" and "connector" that report as running.
    explicit RunningServices(std::set<std::string> running)
        : running_(std::move(running))
    {
    }
    // Install, login item, restart and remove all succeed without doing anything.
    base::Result<void> install(services::ServiceSpec const&) override { return {}; }
    base::Result<void> enable_login_item(std::string const&, std::filesystem::path const&) override { return {}; }
    base::Result<void> restart(std::string const&) override { return {}; }
    // Any label other than the engine's or the gate's counts as the connector. Each question is
    // recorded by short name, so tests can check which services were asked and in what order.
    bool is_running(std::string const& label) override
    {
        auto const labels = services::service_labels();
        std::string const name = label == labels.engine ? "engine" : label == labels.gate ? "gate" : "connector";
        asked.push_back(name);
        return running_.contains(name);
    }
    bool login_item_enabled(std::string const&) override { return false; }
    base::Result<void> remove(std::string const&) override { return {}; }

    std::vector<std::string> asked;

  private:
    std::set<std::string> running_;
};

// A computer id makes the model treat the computer as set up; the hostname becomes the host line.
core::State registered()
{
    core::State state;
    state.computer_id = "c-1";
    state.hostname = "swift-otter.example";
    return state;
}

std::set<std::string> const All{"engine", "gate", "connector"};

// Each row pins one headline and level. Paused and signed out both need every service running, and
// paused wins when both are set. A stopped engine or parts that aren't current only ask for
// attention, while a missing status or a stopped gate or connector makes it unreachable.
TEST(TrayModel, HeadlinesFollowTheFirstMatchingRow)
{
    struct Row
    {
        char const* name;
        std::optional<TrayGateStatus> status;
        std::set<std::string> running;
        core::State state;
        bool parts_current;
        char const* headline;
        Level level;
    };
    // The paused status also sets signed_out, so its row proves pause takes the headline over
    // sign-out.
    TrayGateStatus const fine{};
    TrayGateStatus paused;
    paused.paused = true;
    paused.signed_out = true;
    TrayGateStatus signed_out;
    signed_out.signed_out = true;
    std::vector<Row> const rows = {
        {"no computer id, even with an answer", fine, All, core::State{}, true, "Not set up yet", Level::NotSetUp},
        {"no status", std::nullopt, All, registered(), true, "\u25cf Not reachable", Level::Unreachable},
        {"gate stopped", fine, {"engine", "connector"}, registered(), true, "\u25cf Not reachable", Level::Unreachable},
        {"connector stopped", fine, {"engine", "gate"}, registered(), true, "\u25cf Not reachable", Level::Unreachable},
        {"paused wins over signed out",
         paused,
         All,
         registered(),
         true,
         "\u25cf Paused \u00b7 phones can't connect",
         Level::Attention},
        {"signed out",
         signed_out,
         All,
         registered(),
         true,
         "\u25cf Signed out \u00b7 open Tillgrove",
         Level::Attention},
        {"everything fine", fine, All, registered(), true, "\u25cf Reachable from your phone", Level::Reachable},
        {"engine stopped",
         fine,
         {"gate", "connector"},
         registered(),
         true,
         "\u25cf Needs attention \u00b7 Run all checks",
         Level::Attention},
        {"parts not current",
         fine,
         All,
         registered(),
         false,
         "\u25cf Needs attention \u00b7 Run all checks",
         Level::Attention},
    };
    for (auto const& row : rows)
    {
        RunningServices services(row.running);
        // The arguments are the gate status, the services, the state, the current time (1000 here)
        // and whether the parts are current.
        auto const model = tray_model(row.status, services, row.state, 1000, row.parts_current);
        EXPECT_EQ(model.headline, row.headline) << row.name;
        EXPECT_EQ(model.level, row.level) << row.name;
        // Every service is asked exactly once, in the order engine, gate, connector, even when the
        // computer isn't set up or there is no status.
        EXPECT_EQ(services.asked, (std::vector<std::string>{"engine", "gate", "connector"})) << row.name;
    }
}

TEST(TrayModel, PhoneActivityTextsAtTheirBoundaries)
{
    struct Row
    {
        std::optional<std::uint64_t> age;
        char const* text;
    };
    Row const rows[] = {
        {std::nullopt, "Pixel \u00b7 not used yet"},
        {0, "Pixel \u00b7 active just now"},
        {59, "Pixel \u00b7 active just now"},
        {60, "Pixel \u00b7 active 1 min ago"},
        {3599, "Pixel \u00b7 active 59 min ago"},
        {3600, "Pixel \u00b7 active 1 h ago"},
        {86399, "Pixel \u00b7 active 23 h ago"},
        {86400, "Pixel \u00b7 active 1 day ago"},
        {172799, "Pixel \u00b7 active 1 day ago"},
        {172800, "Pixel \u00b7 active 2 days ago"},
    };
    // Each phone's last-seen time is now minus the row's age; a missing age means never seen.
    std::uint64_t const now = 1'000'000;
    for (auto const& row : rows)
    {
        TrayGateStatus status;
        status.phones.push_back(
            TrayPhone{"00112233aabbccdd", "Pixel", row.age ? std::optional(now - *row.age) : std::nullopt});
        RunningServices services(All);
        auto const model = tray_model(status, services, registered(), now, true);
        ASSERT_EQ(model.phones.size(), 1u);
        EXPECT_EQ(model.phones[0].text, row.text);
        EXPECT_EQ(model.phones[0].id, "00112233aabbccdd");
    }
    // A clock set back: seen "in the future" reads as just now.
    TrayGateStatus ahead;
    // Last seen 500 seconds after now is shown as just now rather than as an age.
    ahead.phones.push_back(TrayPhone{"1", "Pixel", now + 500});
    RunningServices services(All);
    EXPECT_EQ(tray_model(ahead, services, registered(), now, true).phones[0].text, "Pixel \u00b7 active just now");
}

// Without a status the model shows no phones, not paused and keeping awake. Each service line
// holds the short name, the shown name ("Helper" for the gate) and whether it runs.
TEST(TrayModel, WithoutAStatusThereAreNoPhonesAndTheSwitchesTakeTheirDefaults)
{
    RunningServices services({"engine"});
    auto const model = tray_model(std::nullopt, services, registered(), 0, true);
    EXPECT_TRUE(model.phones.empty());
    EXPECT_FALSE(model.paused);
    EXPECT_TRUE(model.keep_awake);
    EXPECT_EQ(model.host, "swift-otter.example");
    ASSERT_EQ(model.services.size(), 3u);
    EXPECT_EQ(model.services[0], (ServiceLine{"engine", "Engine", true}));
    EXPECT_EQ(model.services[1], (ServiceLine{"gate", "Helper", false}));
    EXPECT_EQ(model.services[2], (ServiceLine{"connector", "Connector", false}));
}

// Flattens a menu to "id|text" strings, with "---" for separators; submenu children are left out,
// so tests check those by index.
std::vector<std::string> texts(std::vector<core::TrayMenuItem> const& items)
{
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto const& item : items)
    {
        out.push_back(item.kind == core::TrayMenuItem::Kind::Separator ? "---" : item.id + "|" + item.text);
    }
    return out;
}

// With no computer id the menu has no services, phones or switches; the headline and host lines
// are shown but disabled, and an empty hostname reads "No address yet".
TEST(TrayMenu, NotSetUpShowsOnlyTheFixedItems)
{
    RunningServices services({});
    auto const menu = build_tray_menu(tray_model(std::nullopt, services, core::State{}, 0, true));
    EXPECT_EQ(texts(menu),
              (std::vector<std::string>{"headline|Not set up yet",
                                        "host|No address yet",
                                        "open|Open setup",
                                        "diagnostics|Send diagnostics\u2026",
                                        "updates|Check for updates",
                                        "---",
                                        "quit|Quit Tillgrove"}));
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].enabled);
}

// The connector is stopped, so the headline is "Not reachable" although the gate is paused. The
// iPhone was seen at 940 with now 1000, 60 seconds, so it reads "1 min ago". Phone lines have no
// id; removal is their one submenu item "phone:<id>". Index 10 is the pause check (checked,
// paused) and index 11 the keep-awake check (unchecked).
TEST(TrayMenu, ASetUpComputerShowsServicesPhonesAndSwitches)
{
    TrayGateStatus status;
    status.paused = true;
    status.keep_awake = false;
    status.phones = {{"aa", "Pixel", std::nullopt}, {"bb", "iPhone", 940}};
    RunningServices services({"engine", "gate"});
    auto const model = tray_model(status, services, registered(), 1000, true);
    auto const menu = build_tray_menu(model);
    EXPECT_EQ(texts(menu),
              (std::vector<std::string>{"headline|\u25cf Not reachable",
                                        "host|swift-otter.example",
                                        "---",
                                        "restart:engine|Engine \u00b7 running \u2014 Restart",
                                        "restart:gate|Helper \u00b7 running \u2014 Restart",
                                        "restart:connector|Connector \u00b7 stopped \u2014 Restart",
                                        "---",
                                        "|Pixel \u00b7 not used yet",
                                        "|iPhone \u00b7 active 1 min ago",
                                        "---",
                                        "pause|Pause remote access",
                                        "awake|Keep awake on power",
                                        "---",
                                        "checks|Run all checks",
                                        "open|Open setup",
                                        "diagnostics|Send diagnostics\u2026",
                                        "updates|Check for updates",
                                        "---",
                                        "quit|Quit Tillgrove"}));
    EXPECT_EQ(menu[7].kind, core::TrayMenuItem::Kind::Submenu);
    ASSERT_EQ(menu[7].items.size(), 1u);
    EXPECT_EQ(menu[7].items[0].id, "phone:aa");
    EXPECT_EQ(menu[7].items[0].text, "Remove this phone");
    EXPECT_EQ(menu[10].kind, core::TrayMenuItem::Kind::Check);
    EXPECT_TRUE(menu[10].checked);
    EXPECT_FALSE(menu[11].checked);
}

// With a status but no phones, one disabled line with the id "no-phones" stands in the phones
// section.
TEST(TrayMenu, NoPhonesIsOneDisabledLine)
{
    RunningServices services(All);
    auto const menu = build_tray_menu(tray_model(TrayGateStatus{}, services, registered(), 0, true));
    auto const it = std::find_if(menu.begin(), menu.end(), [](auto const& item) { return item.id == "no-phones"; });
    ASSERT_NE(it, menu.end());
    EXPECT_EQ(it->text, "No phone connected");
    EXPECT_FALSE(it->enabled);
}

// The tooltip is "Tillgrove: " plus the headline with every leading dot and its space removed; a
// headline without dots is kept as it is.
TEST(TrayMenu, TheTooltipDropsTheLeadingDots)
{
    TrayModel model;
    model.headline = "\u25cf Paused \u00b7 phones can't connect";
    EXPECT_EQ(tray_tooltip(model), "Tillgrove: Paused \u00b7 phones can't connect");
    model.headline = "\u25cf \u25cf Reachable";
    EXPECT_EQ(tray_tooltip(model), "Tillgrove: Reachable");
    model.headline = "Not set up yet";
    EXPECT_EQ(tray_tooltip(model), "Tillgrove: Not set up yet");
}

} // namespace
} // namespace tillgrove::window
