#pragma once

// What the window back end asks of the desktop: the window "main", dialogs, the opener and the
// process. The window shell implements it; every call may come from any thread, and the
// implementation hands the work to the thread that owns the window system.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace tillgrove::core
{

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
    [[nodiscard]] virtual Result<void> open_url(std::string const& url) = 0;
    // Shows `file` selected in the file manager, else opens its folder.
    virtual void reveal_item(std::filesystem::path const& file) = 0;

    // An information dialog with one OK button; returns at once without waiting for the user.
    virtual void show_message(std::string const& title, std::string const& text) = 0;
    // A dialog with two buttons; true when the user chose `ok_label`, false for `cancel_label`, a
    // closed dialog or one that could not be shown. Texts are shown as plain text, never as markup.
    virtual boost::asio::awaitable<bool> ask(std::string const& title,
                                             std::string const& text,
                                             std::string const& ok_label,
                                             std::string const& cancel_label) = 0;
};

} // namespace tillgrove::core
