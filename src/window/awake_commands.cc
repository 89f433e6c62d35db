#include "window/awake_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "services/labels.h"
#include "services/service_manager.h"
#include "window/gate_client.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<bool> screen_answers(std::uint16_t port, std::chrono::milliseconds limit)
{
    auto ex = co_await net::this_coro::executor;
    net::ip::tcp::socket socket(ex);
    net::steady_timer timer(ex, limit);
    auto const endpoint = net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    auto outcome = co_await (socket.async_connect(endpoint, core::use_nothrow) || timer.async_wait(core::use_nothrow));
    if (outcome.index() != 0)
    {
        co_return false;
    }
    auto [ec] = std::get<0>(outcome);
    co_return !ec;
}

net::awaitable<base::Result<nlohmann::ordered_json>> awake_status(App& app)
{
    auto const labels = services::service_labels();
    bool keep_awake = true;
    if (auto gate = co_await gate_client_from_app(app))
    {
        if (auto status = co_await gate->status())
        {
            keep_awake = status->keep_awake;
        }
    }
    bool const engine = app.services->is_running(labels.engine);
    bool const connector = app.services->is_running(labels.connector);
    bool const gate = app.services->is_running(labels.gate);
    bool const login_item = app.services->login_item_enabled(services::app_label());
    if (engine && connector && gate && login_item)
    {
        auto saved = co_await mutate_state(app, [](core::State& state) { core::add_step(state, "awake"); });
        if (!saved)
        {
            co_return tl::unexpected(saved.error());
        }
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["engine"] = engine;
    answer["connector"] = connector;
    answer["gate"] = gate;
    answer["login_item"] = login_item;
    answer["keep_awake"] = keep_awake;
    co_return answer;
}

net::awaitable<base::Result<void>> awake_set(App& app, bool on)
{
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    co_return co_await gate->set_keep_awake(on);
}

net::awaitable<base::Result<nlohmann::json>> screen_check(App& app)
{
    if (!co_await screen_answers(VncPort))
    {
        co_return nlohmann::json(false);
    }
    auto saved = co_await mutate_state(app, [](core::State& state) { core::add_step(state, "screen"); });
    if (!saved)
    {
        co_return tl::unexpected(saved.error());
    }
    co_return nlohmann::json(true);
}

net::awaitable<base::Result<void>> screen_skip(App& app)
{
    co_return co_await mutate_state(app, [](core::State& state) { core::add_step(state, "screen-skipped"); });
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
