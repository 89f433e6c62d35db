#include "window/pairing_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "window/state_access.h"
#include "window/task_gate_client.h"
#include "window/turns.h"

namespace tillgrove::window
{

namespace net = boost::asio;

std::vector<std::size_t> take_new_requests(std::set<std::string>& announced, std::vector<std::string> const& pending)
{
    std::set<std::string> const still(pending.begin(), pending.end());
    std::erase_if(announced, [&](std::string const& id) { return !still.contains(id); });
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < pending.size(); ++i)
    {
        if (announced.insert(pending[i]).second)
        {
            fresh.push_back(i);
        }
    }
    return fresh;
}

void show_main_window(App& app)
{
    if (app.desktop != nullptr)
    {
        app.desktop->show_main();
    }
}

namespace
{

// One pass: asks the gate and announces what is new.
net::awaitable<void> watch_once(App& app, TaskGateClient& gate, std::set<std::string>& announced)
{
    auto state = co_await copy_state(app);
    if (!state)
    {
        co_return;
    }
    auto status = co_await gate.status(state->gate_port);
    if (!status)
    {
        // No client, or the gate is down or refused: what was announced stays announced until it
        // answers again.
        co_return;
    }
    std::vector<std::string> ids;
    for (auto const& request : status->pending)
    {
        ids.push_back(request.id);
    }
    for (auto const index : take_new_requests(announced, ids))
    {
        show_main_window(app);
        if (app.desktop != nullptr)
        {
            app.desktop->request_attention();
        }
        // The phone chose its name: it reaches the page only inside this JSON value, never as script.
        app.events.emit("pairing-request", pending_record(status->pending[index]));
    }
}

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> watch_pairing_requests(App& app)
{
    std::set<std::string> announced;
    TaskGateClient gate(app);
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        co_await watch_once(app, gate, announced);
        if (!co_await wait_for_turn(pause, PairingWatchPeriod))
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
