/*
 * Turns the gate's answer, the services' running flags and the setup state into a TrayModel, then
 * renders that model as menu items and a tooltip. tray_model is the only function that asks
 * anything beyond its arguments (the service manager). build_tray_menu and tray_tooltip read the
 * model alone, so comparing two models is enough to know whether the tray would change.
 */
#include "window/tray_menu.h"

#include "services/labels.h"
#include "services/service_manager.h"

namespace tillgrove::window
{

namespace
{

using Item = core::TrayMenuItem;

Item plain(std::string id, std::string text, bool enabled = true)
{
    // Fields in the order kind, id, text, enabled, checked, submenu items; a plain item is never
    // checked.
    return Item{Item::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
}

Item separator()
{
    return Item{Item::Kind::Separator, {}, {}, true, false, {}};
}

Item check(std::string id, std::string text, bool checked)
{
    return Item{Item::Kind::Check, std::move(id), std::move(text), true, checked, {}};
}

} // namespace

std::string age_text(std::uint64_t seconds)
{
    // Each band divides down to whole units: 59 gives "just now", 3599 gives "59 min ago", 7200
    // gives "2 h ago", anything from 86400 through 172799 gives "1 day ago", and 172800 gives "2
    // days ago".
    if (seconds < 60)
    {
        return "just now";
    }
    if (seconds < 3600)
    {
        return std::to_string(seconds / 60) + " min ago";
    }
    if (seconds < 86400)
    {
        return std::to_string(seconds / 3600) + " h ago";
    }
    if (seconds < 172800)
    {
        return "1 day ago";
    }
    return std::to_string(seconds / 86400) + " days ago";
}

TrayModel tray_model(std::optional<TrayGateStatus> const& status,
                     services::ServiceManager& services,
                     core::State const& state,
                     std::uint64_t now,
                     bool parts_current)
{
    auto const labels = services::service_labels();
    bool const engine = services.is_running(labels.engine);
    bool const gate = services.is_running(labels.gate);
    bool const connector = services.is_running(labels.connector);

    TrayModel model;
    model.services = {{"engine", "Engine", engine}, {"gate", "Helper", gate}, {"connector", "Connector", connector}};
    // Without a status the phones stay empty and paused and keep_awake keep the model's defaults,
    // false and true.
    if (status)
    {
        for (auto const& phone : status->phones)
        {
            std::string activity = "not used yet";
            if (phone.last_seen)
            {
                // A last_seen ahead of now counts as age 0, so the unsigned subtraction cannot
                // wrap: last_seen 1000 with now 940 shows "active just now".
                activity = "active " + age_text(*phone.last_seen > now ? 0 : now - *phone.last_seen);
            }
            model.phones.push_back(PhoneLine{phone.id, phone.name + " \u00b7 " + activity});
        }
        model.paused = status->paused;
        model.keep_awake = status->keep_awake;
    }
    model.host = state.hostname;

    // The branches run in priority order: a missing computer_id outranks everything, then no
    // status or a stopped gate or connector, then paused, then signed out. The engine's flag and
    // parts_current only decide between Reachable and Needs attention.
    if (!state.computer_id)
    {
        model.headline = "Not set up yet";
        model.level = core::TrayLevel::NotSetUp;
    }
    else if (!status || !gate || !connector)
    {
        model.headline = "\u25cf Not reachable";
        model.level = core::TrayLevel::Unreachable;
    }
    else if (status->paused)
    {
        model.headline = "\u25cf Paused \u00b7 phones can't connect";
        model.level = core::TrayLevel::Attention;
    }
    else if (status->signed_out)
    {
        model.headline = "\u25cf Signed out \u00b7 open Tillgrove";
        model.level = core::TrayLevel::Attention;
    }
    else if (engine && parts_current)
    {
        model.headline = "\u25cf Reachable from your phone";
        model.level = core::TrayLevel::Reachable;
    }
    else
    {
        model.headline = "\u25cf Needs attention \u00b7 Run all checks";
        model.level = core::TrayLevel::Attention;
    }
    return model;
}

std::vector<core::TrayMenuItem> build_tray_menu(TrayModel const& model)
{
    std::vector<Item> menu;
    menu.push_back(plain("headline", model.headline, false));
    menu.push_back(plain("host", model.host.value_or("No address yet"), false));
    // A computer not set up skips everything from the first separator through "Run all checks".
    if (model.level != core::TrayLevel::NotSetUp)
    {
        menu.push_back(separator());
        for (auto const& line : model.services)
        {
            menu.push_back(plain("restart:" + line.id,
                                 line.label + " \u00b7 " + (line.running ? "running" : "stopped") + " \u2014 Restart"));
        }
        menu.push_back(separator());
        if (model.phones.empty())
        {
            menu.push_back(plain("no-phones", "No phone connected", false));
        }
        for (auto const& phone : model.phones)
        {
            // Each phone is a submenu whose only entry carries the "phone:" prefix, which
            // run_tray_action strips to get the id back.
            menu.push_back(Item{
                Item::Kind::Submenu, {}, phone.text, true, false, {plain("phone:" + phone.id, "Remove this phone")}});
        }
        menu.push_back(separator());
        menu.push_back(check("pause", "Pause remote access", model.paused));
        menu.push_back(check("awake", "Keep awake on power", model.keep_awake));
        menu.push_back(separator());
        menu.push_back(plain("checks", "Run all checks"));
    }
    menu.push_back(plain("open", "Open setup"));
    menu.push_back(plain("diagnostics", "Send diagnostics\u2026"));
    menu.push_back(plain("updates", "Check for updates"));
    menu.push_back(separator());
    menu.push_back(plain("quit", "Quit Tillgrove"));
    return menu;
}

std::string tray_tooltip(TrayModel const& model)
{
    std::string_view headline = model.headline;
    constexpr std::string_view Dot = "\u25cf ";
    // Strips every leading "● " in turn, so a headline without one, such as "Not set up yet",
    // passes through unchanged.
    while (headline.starts_with(Dot))
    {
        headline.remove_prefix(Dot.size());
    }
    return "Tillgrove: " + std::string(headline);
}

} // namespace tillgrove::window
