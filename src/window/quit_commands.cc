/*
 * Passes the page's tray query and its quit request to the desktop shell; without a shell it
 * answers false and quits nothing.
 */
#include "window/quit_commands.h"

namespace tillgrove::window
{

namespace net = boost::asio;

net::awaitable<base::Result<nlohmann::json>> tray_shown(App& app)
{
    co_return nlohmann::json(app.desktop != nullptr && app.desktop->tray_shown());
}

net::awaitable<base::Result<nlohmann::json>> quit(App& app)
{
    if (app.desktop != nullptr)
    {
        app.desktop->exit(0);
    }
    co_return nlohmann::json(nullptr);
}

} // namespace tillgrove::window
