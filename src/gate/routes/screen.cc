/*
 * Serves every path under "/__screen" once the router has checked the phone. The bare path, or the
 * same path with a trailing slash, gets the built-in page. Paths under the noVNC prefix become
 * file answers from the state's noVNC directory. "status" reports what services::screen_answers
 * finds for the VNC port, and "websockify" hands the connection to the bridge. Anything else is
 * refused as not found.
 */
#include "gate/routes/screen.h"

#include "core/async.h"
#include "gate/gate_state.h"
#include "gate/http/exchange.h"
#include "gate/routes/screen_bridge.h"
#include "gate/routes/screen_files.h"
#include "gate/routes/screen_page.h"
#include "services/screen_probe.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

constexpr std::string_view ScreenPrefix = "/__screen/";
constexpr std::string_view NovncPrefix = "/__screen/novnc/";

Answer screen_page()
{
    // The page goes out whole with its length set, marked no-cache so each visit asks again.
    Answer answer{http::status::ok, 11};
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.set(http::field::cache_control, "no-cache");
    answer.body() = std::string(screen_page_document());
    answer.content_length(answer.body().size());
    return answer;
}

} // namespace

std::string_view screen_page_document()
{
    return {ScreenPageBytes, ScreenPageSize};
}

net::awaitable<std::optional<Answer>> screen_route(GateState& state, Exchange& exchange, std::string const& phone_id)
{
    auto const path = exchange.path();
    if (path == "/__screen" || path == ScreenPrefix)
    {
        co_return screen_page();
    }
    if (path.starts_with(NovncPrefix))
    {
        // For example, "/__screen/novnc/app.js" asks the noVNC files for "app.js".
        co_return co_await novnc_answer(state.novnc_dir, std::string(path.substr(NovncPrefix.size())));
    }
    // The router sends only "/__screen" or paths starting with "/__screen/", and "/__screen"
    // returned above, so this substr stays in bounds.
    auto const rest = path.substr(ScreenPrefix.size());
    if (rest == "status")
    {
        bool const sharing = co_await services::screen_answers(state.vnc_port);
        co_return json_answer(http::status::ok, {{"screenSharing", sharing}});
    }
    if (rest == "websockify")
    {
        // None comes back from here, since the upgrade answers on the connection itself.
        co_return co_await screen_websocket_accept(state, exchange, phone_id);
    }
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
