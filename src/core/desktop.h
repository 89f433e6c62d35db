#pragma once

// What the window back end asks of the desktop: the window "main", dialogs, the opener and the
// process. The window shell implements it; every call may come from any thread, and the
// implementation hands the work to the thread that owns the window system.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tillgrove::core
{

// The four tray images, one per level of the tray model.
enum class TrayLevel
{
    Reachable = 0,
    Attention = 1,
    Unreachable = 2,
    NotSetUp = 3,
};
inline constexpr int TrayImageCount = 4;

// The file name of a level's image in the folder the shell writes them to (tray_image_folder).
[[nodiscard]] inline std::string tray_image_name(int level)
{
    return "tray-" + std::to_string(level) + ".png";
}

// One entry of the tray menu as the back end describes it; the shell turns the list into native items.
struct TrayMenuItem
{
    enum class Kind
    {
        Item,      // a plain item: `id`, `text`, `enabled`
        Check,     // a check item: also `checked`
        Separator, // nothing else is read
        Submenu,   // `text`, `enabled` and the `items` inside it
    };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayMenuItem> items;

    friend bool operator==(TrayMenuItem const&, TrayMenuItem const&) = default;
};

// Called on the window system's thread with the id of the menu item the user chose. A check item set
// from code never calls it.
using TrayHandler = std::function<void(std::string const& id)>;

// The updater's build-time settings: the release endpoint with its placeholders filled for this
// computer ("linux", the machine's architecture, the running version), the running version and the
// signature public-key file (standard base64) that a download must verify against.
struct UpdaterSettings
{
    std::string endpoint;
    std::string current_version;
    std::string pubkey;
};

class Desktop
{
  public:
    virtual ~Desktop() = default;

    // The window "main": shown, brought forward and focused; hidden; asked for the user's attention
    // when it is not the active window.
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void request_attention() = 0;

    // Ends the window application's event loop; `code` becomes the process's exit code.
    virtual void exit(int code) = 0;
    // Starts this program again with the same arguments and ends this process.
    virtual void restart() = 0;

    // Opens `url` with the desktop's default handler (never through a shell). The error is the
    // desktop's own text.
    [[nodiscard]] virtual base::Result<void> open_url(std::string const& url) = 0;
    // Shows `file` selected in the file manager, else opens its folder.
    virtual void reveal_item(std::filesystem::path const& file) = 0;

    // An information dialog with one OK button; returns at once without waiting for the user.
    virtual void show_message(std::string const& title, std::string const& text) = 0;
    // The same dialog, awaited until the user has closed it. A desktop without dialogs of its own (a
    // test's) shows it as show_message does and goes on at once.
    virtual boost::asio::awaitable<void> tell(std::string const& title, std::string const& text)
    {
        show_message(title, text);
        co_return;
    }
    // A dialog with two buttons; true when the user chose `ok_label`, false for `cancel_label`, a
    // closed dialog or one that could not be shown. Texts are shown as plain text, never as markup.
    virtual boost::asio::awaitable<bool> ask(std::string const& title,
                                             std::string const& text,
                                             std::string const& ok_label,
                                             std::string const& cancel_label) = 0;

    // The tray icon "main". `create_tray` makes it with its image, tooltip, menu and the handler of
    // the menu's items (the menu opens on any click; clicks on the icon itself do nothing else); it
    // waits for the window system and gives its error. Calling it again replaces all four. The three
    // setters change one thing of an existing icon and return at once; without an icon they do nothing.
    // A desktop without a tray (a test's) keeps these defaults.
    [[nodiscard]] virtual base::Result<void> create_tray(TrayLevel /*level*/,
                                                         std::string const& /*tooltip*/,
                                                         std::vector<TrayMenuItem> const& /*menu*/,
                                                         // Taken by value: an override keeps it.
                                                         // NOLINTNEXTLINE(performance-unnecessary-value-param)
                                                         TrayHandler /*handler*/)
    {
        return base::fail(base::ErrorCode::Unavailable, "This desktop has no tray.");
    }
    // Whether a desktop panel shows the tray icon now; without one, the tray's menu is out of the
    // user's reach. Any thread.
    [[nodiscard]] virtual bool tray_shown() const { return false; }
    virtual void set_tray_menu(std::vector<TrayMenuItem> const& /*menu*/) {}
    virtual void set_tray_level(TrayLevel /*level*/) {}
    virtual void set_tray_tooltip(std::string const& /*tooltip*/) {}

    // The updater's settings; none where the desktop has no updater. Any thread.
    [[nodiscard]] virtual std::optional<UpdaterSettings> updater_settings() const { return std::nullopt; }
};

} // namespace tillgrove::core
