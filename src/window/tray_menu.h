#pragma once

// What the tray shows, as a plain value, and the menu made from it.

#include <optional>
#include <string>
#include <vector>

#include "core/desktop.h"

namespace tillgrove::window
{

struct ServiceLine
{
    std::string id;
    std::string label;
    bool running = false;
    friend bool operator==(ServiceLine const&, ServiceLine const&) = default;
};

struct PhoneLine
{
    std::string id;
    std::string text;
    friend bool operator==(PhoneLine const&, PhoneLine const&) = default;
};

struct TrayModel
{
    std::string headline;
    core::TrayLevel level = core::TrayLevel::NotSetUp;
    std::optional<std::string> host;
    std::vector<ServiceLine> services;
    std::vector<PhoneLine> phones;
    bool paused = false;
    bool keep_awake = true;
    friend bool operator==(TrayModel const&, TrayModel const&) = default;
};

// The model a computer that is not set up gets, and the one the tray starts with: "Not set up yet",
// no address, the three services stopped, no phones.
[[nodiscard]] TrayModel not_set_up_model();

// The tray's menu for `model`: the headline and address lines, the service restarts, the phones, the
// two switches and the fixed items (a computer not set up gets only the headline, the address and the
// fixed items from "Open setup" on).
[[nodiscard]] std::vector<core::TrayMenuItem> build_tray_menu(TrayModel const& model);

// The tooltip for `model`: "Tillgrove: " and the headline without its leading dots.
[[nodiscard]] std::string tray_tooltip(TrayModel const& model);

} // namespace tillgrove::window
