#include "window/tray_menu.h"

namespace tillgrove::window
{

namespace
{

using Item = core::TrayMenuItem;

Item plain(std::string id, std::string text, bool enabled = true)
{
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

TrayModel not_set_up_model()
{
    TrayModel model;
    model.headline = "Not set up yet";
    model.level = core::TrayLevel::NotSetUp;
    model.services = {{"engine", "Engine", false}, {"gate", "Helper", false}, {"connector", "Connector", false}};
    return model;
}

std::vector<core::TrayMenuItem> build_tray_menu(TrayModel const& model)
{
    std::vector<Item> menu;
    menu.push_back(plain("headline", model.headline, false));
    menu.push_back(plain("host", model.host.value_or("No address yet"), false));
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
    while (headline.starts_with(Dot))
    {
        headline.remove_prefix(Dot.size());
    }
    return "Tillgrove: " + std::string(headline);
}

} // namespace tillgrove::window
