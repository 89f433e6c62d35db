#pragma once

// What the tray shows, as a plain value, and the menu made from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop.h"
#include "core/state.h"

namespace tillgrove::services
{
class ServiceManager;
}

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

// What the tray reads of the gate's status answer.
struct TrayPhone
{
    std::string id;
    std::string name;
    std::optional<std::uint64_t> last_seen;
};
struct TrayGateStatus
{
    bool paused = false;
    bool signed_out = false;
    bool keep_awake = true;
    std::vector<TrayPhone> phones;
};

// "just now", "N min ago", "N h ago", "1 day ago" or "N days ago" for an age in seconds.
[[nodiscard]] std::string age_text(std::uint64_t seconds);

// The tray's model from the gate's status (none when the gate did not answer), the services' running
// flags (asked in the order engine, gate, connector), the setup state, the time in unix seconds and
// whether the installed parts are the tested ones. Never fails.
[[nodiscard]] TrayModel tray_model(std::optional<TrayGateStatus> const& status,
                                   services::ServiceManager& services,
                                   core::State const& state,
                                   std::uint64_t now,
                                   bool parts_current);

// The tray's menu for `model`: the headline and address lines, the service restarts, the phones, the
// two switches and the fixed items (a computer not set up gets only the headline, the address and the
// fixed items from "Open setup" on).
[[nodiscard]] std::vector<core::TrayMenuItem> build_tray_menu(TrayModel const& model);

// The tooltip for `model`: "Tillgrove: " and the headline without its leading dots.
[[nodiscard]] std::string tray_tooltip(TrayModel const& model);

} // namespace tillgrove::window
