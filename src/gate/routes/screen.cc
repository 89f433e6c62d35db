#include "gate/routes/screen.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "gate/gate_state.h"
#include "gate/http/exchange.h"
#include "gate/routes/screen_bridge.h"
#include "gate/routes/screen_files.h"
#include "gate/routes/screen_page.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;
using core::use_nothrow;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace
{

constexpr std::string_view ScreenPrefix = "/__screen/";
constexpr std::string_view NovncPrefix = "/__screen/novnc/";
constexpr auto StatusWait = std::chrono::milliseconds(500);

Answer screen_page()
{
    Answer answer{http::status::ok, 11};
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.set(http::field::cache_control, "no-cache");
    answer.body() = std::string(screen_page_document());
    answer.content_length(answer.body().size());
    return answer;
}

} // namespace

net::awaitable<bool> screen_answers(std::uint16_t port)
{
    auto const executor = co_await net::this_coro::executor;
    tcp::socket socket(executor);
    net::steady_timer timer(executor);
    timer.expires_after(StatusWait);
    auto outcome = co_await (socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), use_nothrow) ||
                             timer.async_wait(use_nothrow));
    boost::system::error_code ignored;
    socket.close(ignored);
    if (outcome.index() != 0)
    {
        co_return false;
    }
    auto [error] = std::get<0>(outcome);
    co_return !error;
}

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
        co_return co_await novnc_answer(state.novnc_dir, std::string(path.substr(NovncPrefix.size())));
    }
    auto const rest = path.substr(ScreenPrefix.size());
    if (rest == "status")
    {
        bool const sharing = co_await screen_answers(state.vnc_port);
        co_return json_answer(http::status::ok, {{"screenSharing", sharing}});
    }
    if (rest == "websockify")
    {
        co_return co_await screen_websocket_accept(state, exchange, phone_id);
    }
    co_return refuse(Refusal::NotFound);
}

} // namespace tillgrove::gate
