#include "window/folder_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "window/turns.h"

namespace tillgrove::window
{

namespace net = boost::asio;

bool FolderWatch::gone(std::optional<platform::FolderIdentity> const& seen)
{
    if (!watched_)
    {
        watched_ = seen;
        return false;
    }
    return seen != watched_;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> watch_data_folder(App& app, std::chrono::milliseconds period)
{
    FolderWatch watch;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        // A look that fails says nothing about the folder: the next one is taken as usual.
        auto seen = platform::folder_identity(app.data.root);
        if (seen && watch.gone(*seen))
        {
            // Read after the look: the window's uninstall marks itself before it moves the folder, and
            // ends the application itself once its dialog is closed.
            if (!app.uninstalling.load() && app.desktop != nullptr)
            {
                app.desktop->exit(0);
            }
            co_return;
        }
        if (!co_await wait_for_turn(pause, period))
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
