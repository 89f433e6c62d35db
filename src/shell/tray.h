#pragma once

// The tray icon "main" on AppIndicator: its image (PNG files written once), its title (the tooltip
// AppIndicator has instead) and its menu, built from the back end's description. Main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/desktop.h"

// The C libraries' own struct tags, so this header needs none of their headers.
using AppIndicator = struct _AppIndicator; // NOLINT(bugprone-reserved-identifier)
using GCancellable = struct _GCancellable; // NOLINT(bugprone-reserved-identifier)
using GDBusProxy = struct _GDBusProxy;     // NOLINT(bugprone-reserved-identifier)

namespace tillgrove::shell
{

// The RGB colour of each level's dot.
struct Rgb
{
    int r, g, b;
};
[[nodiscard]] Rgb tray_colour(core::TrayLevel level);

// Writes the four 44×44 PNG images into `folder` (created when missing); gives the file of each level
// by its number.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> write_tray_images(std::filesystem::path const& folder);

class Tray
{
  public:
    Tray() = default;
    Tray(Tray const&) = delete;
    Tray& operator=(Tray const&) = delete;
    ~Tray();

    [[nodiscard]] base::Result<void> create(std::filesystem::path const& icon_dir,
                                            core::TrayLevel level,
                                            std::string const& tooltip,
                                            std::vector<core::TrayMenuItem> const& menu,
                                            core::TrayHandler handler);
    void set_menu(std::vector<core::TrayMenuItem> const& menu);
    void set_level(core::TrayLevel level);
    void set_tooltip(std::string const& tooltip);
    // Takes the icon off the panel for good (the application is ending).
    void hide();

  private:
    AppIndicator* indicator_ = nullptr;
    std::vector<std::filesystem::path> images_;
    core::TrayHandler handler_;
    // Set while the menu is being built, so check items set from code call no handler.
    bool building_ = false;
};

// Whether the desktop shows tray icons at all: a panel that shows them registers a host with the
// StatusNotifier watcher on the session bus (Debian's default GNOME has none). Followed as watchers and
// hosts come and go; none until the watcher's first answer. Main thread only.
class TrayHostWatch
{
  public:
    TrayHostWatch() = default;
    TrayHostWatch(TrayHostWatch const&) = delete;
    TrayHostWatch& operator=(TrayHostWatch const&) = delete;
    ~TrayHostWatch();

    // `changed` gets each new answer that differs from the one before.
    void start(std::function<void(bool present)> changed);
    [[nodiscard]] bool present() const { return present_; }

  private:
    // Asks the watcher anew; the latest question's answer wins.
    void refresh();
    void set_present(bool present);

    GCancellable* cancellable_ = nullptr;
    GDBusProxy* proxy_ = nullptr;
    bool present_ = false;
    unsigned asked_ = 0;
    std::function<void(bool)> changed_;
};

} // namespace tillgrove::shell
