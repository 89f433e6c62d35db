// What the tray menu's items do, with a scripted loopback server standing in for the gate's control API.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/labels.h"
#include "support/platform_stand_in.h"
#include "support/window_app.h"
#include "window/tray_actions.h"

namespace tillgrove::window
{
namespace
{

using nlohmann::json;

// The control key the switch tests put in the secret store under "control-key"; every request
// after the status query must carry it in the x-tillgrove-control header.
constexpr char const* Key = "k3y";

// The window app with a counted tray refresh.
struct Tray
{
    test::WindowApp w;
    std::atomic<int> refreshes{0};

    // Replaces the app's tray refresh with a coroutine that only counts its calls and ignores the
    // client pointer, so each row can check whether its item ended in a refresh.
    Tray()
    {
        w.app.refresh_tray = [this](TaskGateClient*) -> boost::asio::awaitable<void>
        {
            ++refreshes;
            co_return;
        };
    }

    // Items served at once act inside on_tray_menu_event; the rest are spawned on w.io. The
    // restart is needed because an earlier run left the context stopped, and run returns only when
    // no work is left, so every spawned task, refresh included, has finished before the caller
    // checks anything.
    void click(std::string const& id)
    {
        on_tray_menu_event(w.app, id);
        w.io.restart();
        w.io.run();
    }
};

// The id is whatever follows "phone:"; the prefix alone gives an empty id.
TEST(TrayActions, PhoneIdFromMenuId)
{
    EXPECT_EQ(phone_id_from_menu_id("phone:0a1b2c3d4e5f6a7b"), "0a1b2c3d4e5f6a7b");
    EXPECT_EQ(phone_id_from_menu_id("phone:"), "");
}

// Each row builds a fresh Tray so counts and recorded calls don't carry over. Rows with zero
// refreshes (open, checks, quit) are served at once; every other id, unknown ones included, runs
// as a task that ends with exactly one refresh.
TEST(TrayActions, ItemsServedAtOnceAndTheRestAsTasksThatRefresh)
{
    // The restart rows expect these platform labels, not the short menu names, to reach the
    // service manager.
    auto const labels = services::service_labels();
    struct Row
    {
        char const* id;
        std::vector<std::string> desktop;
        std::vector<std::string> events;
        std::vector<std::string> restarts;
        int refreshes;
    };
    std::vector<Row> const rows = {
        {"open", {"show_main"}, {}, {}, 0},
        {"checks", {"show_main"}, {"open-checks"}, {}, 0},
        {"quit", {"exit 0"}, {}, {}, 0},
        {"restart:engine", {}, {}, {labels.engine}, 1},
        {"restart:gate", {}, {}, {labels.gate}, 1},
        {"restart:connector", {}, {}, {labels.connector}, 1},
        // Ids of disabled items, and ids compared exactly.
        {"headline", {}, {}, {}, 1},
        {"Open", {}, {}, {}, 1},
        {"restart:Engine", {}, {}, {}, 1},
        // Without a gate port nothing is sent, and the tray is still refreshed.
        {"pause", {}, {}, {}, 1},
        {"phone:0a1b2c3d4e5f6a7b", {}, {}, {}, 1},
        // The user's own check: its failure is told, here for a desktop without an updater.
        {"updates",
         {"show_message Check for updates: Couldn't check for updates: This program has no updater configured."},
         {},
         {},
         1},
    };
    for (auto const& row : rows)
    {
        Tray t;
        t.click(row.id);
        EXPECT_EQ(t.w.desktop.calls(), row.desktop) << row.id;
        std::vector<std::string> events;
        for (auto const& [name, payload] : t.w.events.events())
        {
            events.push_back(name);
            // No tray item sends an event with a payload.
            EXPECT_TRUE(payload.is_null()) << row.id;
        }
        EXPECT_EQ(events, row.events) << row.id;
        EXPECT_EQ(t.w.services->restarts, row.restarts) << row.id;
        EXPECT_EQ(t.refreshes.load(), row.refreshes) << row.id;
    }
}

// The tray first reads the gate's status to learn which way to flip a switch: not paused sends
// paused true, paused sends false. When the status query fails, pause still sends true and awake
// sends false, so the switches flip from not paused and keeping awake.
TEST(TrayActions, SwitchesAndPhoneRemovalThroughTheControlApi)
{
    json const up = {{"paused", false}, {"signed_out", false}, {"keep_awake", true}, {"phones", json::array()}};
    json const paused_asleep = {{"paused", true}, {"keep_awake", false}};
    struct Row
    {
        char const* name;
        char const* id;
        std::optional<json> status; // none: the gate answers the status with an error
        std::optional<json> sent;   // {"method", "path", "body"}; none: nothing but the status
    };
    std::vector<Row> const rows = {
        {"pause a running gate",
         "pause",
         up,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"paused", true}}}}},
        {"resume a paused gate",
         "pause",
         paused_asleep,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"paused", false}}}}},
        {"pause without a status answer",
         "pause",
         std::nullopt,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"paused", true}}}}},
        {"stop keeping awake",
         "awake",
         up,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"keep_awake", false}}}}},
        {"keep awake again",
         "awake",
         paused_asleep,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"keep_awake", true}}}}},
        {"awake without a status answer",
         "awake",
         std::nullopt,
         json{{"method", "PUT"}, {"path", "/__tillgrove/control/settings"}, {"body", {{"keep_awake", false}}}}},
        {"remove a phone",
         "phone:0a1b2c3d4e5f6a7b",
         up,
         json{{"method", "DELETE"}, {"path", "/__tillgrove/control/phones/0a1b2c3d4e5f6a7b"}, {"body", nullptr}}},
        {"a restart needs no gate", "restart:gate", up, std::nullopt},
    };
    for (auto const& row : rows)
    {
        // With a status the gate answers it as JSON; otherwise it answers 503, which the rows
        // "without a status answer" expect the tray to get past.
        json status_rule = {{"method", "GET"}, {"path", "/__tillgrove/control/status"}};
        if (row.status)
        {
            status_rule["json"] = *row.status;
        }
        else
        {
            status_rule["status"] = 503;
        }
        // The second rule has no method or path, and the rows expect it to answer the change
        // request with 204.
        test::PlatformStandIn gate(json{{"rules", json::array({status_rule, json{{"status", 204}}})}});
        Tray t;
        // Both the control key and the gate port are set; the last test shows that without the key
        // nothing reaches the gate.
        t.w.secrets->entries["control-key"] = Key;
        t.w.app.state.gate_port = gate.port();
        t.click(row.id);

        auto const requests = gate.requests();
        ASSERT_FALSE(requests.empty()) << row.name;
        // The status query always comes first, even for a restart, which sends nothing else.
        EXPECT_EQ(requests[0]["path"], "/__tillgrove/control/status") << row.name;
        std::optional<json> sent;
        for (std::size_t i = 1; i < requests.size(); ++i)
        {
            auto const& r = requests[i];
            // An empty body becomes null, so the DELETE of a phone compares equal to a row whose
            // body is nullptr.
            auto const body = r["body"].get<std::string>();
            sent = json{{"method", r["method"]},
                        {"path", r["path"]},
                        {"body", body.empty() ? json(nullptr) : json::parse(body)}};
            bool keyed = false;
            for (auto const& header : r["headers"])
            {
                // Headers arrive as [name, value] pairs; the name is matched in lower case.
                keyed = keyed || (header[0] == "x-tillgrove-control" && header[1] == Key);
            }
            EXPECT_TRUE(keyed) << row.name;
        }
        // At most the status query and one change are sent per click.
        EXPECT_LE(requests.size(), 2u) << row.name;
        EXPECT_EQ(sent, row.sent) << row.name;
        EXPECT_EQ(t.refreshes.load(), 1) << row.name;
    }
}

// The shown sentence takes its verb from the direction read in the status: running gives "pause"
// and "turn keep awake off", paused and asleep gives "resume" and "turn keep awake on". Only the
// HTTP status line is quoted; the body's message never appears.
TEST(TrayActions, ASwitchOrRemovalTheGateDidntTakeIsToldWithItsSentence)
{
    json const up = {{"paused", false}, {"signed_out", false}, {"keep_awake", true}, {"phones", json::array()}};
    json const paused_asleep = {{"paused", true}, {"keep_awake", false}};
    std::string const failed = "The gate answered with an error (500 Internal Server Error).";
    struct Row
    {
        char const* id;
        json status;
        int answer; // the gate's status for the change
        std::vector<std::string> desktop;
    };
    std::vector<Row> const rows = {
        {"pause", up, 500, {"show_message Pause remote access: Couldn't pause remote access: " + failed}},
        {"pause", paused_asleep, 500, {"show_message Pause remote access: Couldn't resume remote access: " + failed}},
        {"awake", up, 500, {"show_message Keep awake on power: Couldn't turn keep awake off: " + failed}},
        {"awake", paused_asleep, 500, {"show_message Keep awake on power: Couldn't turn keep awake on: " + failed}},
        {"phone:0a1b2c3d4e5f6a7b", up, 500, {"show_message Remove this phone: Couldn't remove this phone: " + failed}},
        {"phone:0a1b2c3d4e5f6a7b",
         up,
         404,
         {"show_message Remove this phone: Couldn't remove this phone: The gate answered with an error (404 Not "
          "Found)."}},
        // Taken: the tray's refresh shows it, nothing is told.
        {"pause", up, 204, {}},
        {"awake", up, 204, {}},
        {"phone:0a1b2c3d4e5f6a7b", up, 204, {}},
    };
    for (auto const& row : rows)
    {
        json change = {{"status", row.answer}};
        // Only the 500 answers carry a JSON error body, and the expected sentences show it is not
        // quoted.
        if (row.answer == 500)
        {
            change["json"] = {{"error", "save"}, {"message", "No space left on device"}};
        }
        test::PlatformStandIn gate(
            json{{"rules",
                  json::array({json{{"method", "GET"}, {"path", "/__tillgrove/control/status"}, {"json", row.status}},
                               change})}});
        Tray t;
        t.w.secrets->entries["control-key"] = Key;
        t.w.app.state.gate_port = gate.port();
        t.click(row.id);
        EXPECT_EQ(t.w.desktop.calls(), row.desktop) << row.id << " answered " << row.answer;
        EXPECT_EQ(t.refreshes.load(), 1) << row.id;
    }
}

// The gate server gets no rules here, and no control key is stored; the tray must skip the gate
// entirely yet still refresh once per click.
TEST(TrayActions, WithoutAControlKeyTheGateIsNeverAsked)
{
    test::PlatformStandIn gate;
    for (auto const* id : {"pause", "awake", "phone:0a1b2c3d4e5f6a7b"})
    {
        Tray t;
        t.w.app.state.gate_port = gate.port();
        t.click(id);
        EXPECT_EQ(t.refreshes.load(), 1) << id;
    }
    EXPECT_TRUE(gate.requests().empty());
}

} // namespace
} // namespace tillgrove::window
