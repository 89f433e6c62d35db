/*
 * Builds help-page and system-settings URLs and hands them to the desktop's opener. open_help
 * checks the page name before any URL is opened, so a rejected name never reaches the desktop.
 * Both commands fail with NoDesktop when the app has no desktop.
 */
#include "window/help_commands.h"

#include <algorithm>

#include "core/maker_api.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

base::Result<void> open_url(App& app, std::string const& url)
{
    // Without a desktop nothing is opened: the answer is Unavailable with NoDesktop.
    if (app.desktop == nullptr)
    {
        return base::fail(base::ErrorCode::Unavailable, NoDesktop);
    }
    return app.desktop->open_url(url);
}

} // namespace

base::Result<std::string> help_url(std::string_view page)
{
    // Only lower-case ASCII letters and hyphens pass, so "set-up" is accepted while "Setup", "a/b"
    // or "a?b" fail, and a page name can never add path segments or a query to the URL.
    if (!std::ranges::all_of(page, [](char c) { return c == '-' || (c >= 'a' && c <= 'z'); }))
    {
        return base::fail(base::ErrorCode::Invalid, UnknownHelpPage);
    }
    return core::site_base() + "/help/" + std::string(page);
}

std::string settings_url(std::string_view pane)
{
    return "x-apple.systempreferences:" + std::string(pane);
}

base::Result<void> open_settings_pane(App& app, std::string_view pane)
{
    return open_url(app, settings_url(pane));
}

net::awaitable<base::Result<void>> open_help(App& app, std::string page)
{
    auto url = help_url(page);
    if (!url)
    {
        co_return tl::unexpected(url.error());
    }
    co_return open_url(app, *url);
}

net::awaitable<base::Result<void>> open_settings(App& app, std::string pane)
{
    co_return open_settings_pane(app, pane);
}

} // namespace tillgrove::window
