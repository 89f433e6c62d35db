#include "window/task_gate_client.h"

#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/loopback_http_client.h"

namespace tillgrove::window
{

namespace net = boost::asio;

TaskGateClient::TaskGateClient(App& app, std::chrono::milliseconds deadline)
    : app_(app)
    , deadline_(deadline)
{
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<std::optional<GateStatus>> TaskGateClient::status(std::optional<std::uint16_t> port)
{
    if (!port)
    {
        co_return std::nullopt;
    }
    auto const changes = app_.control_key_changes.load();
    if (!key_ || key_read_at_ != changes)
    {
        key_read_at_ = changes;
        key_ = co_await read_control_key(app_);
        if (!key_)
        {
            // Read again at the next turn.
            co_return std::nullopt;
        }
    }
    if (!http_)
    {
        http_ = core::make_loopback_http_client(co_await net::this_coro::executor, {deadline_});
    }
    GateClient client(*port, *key_, http_);
    auto text = co_await client.send("GET", "status", std::nullopt);
    if (!text)
    {
        // A refused key was replaced in the store, or is about to be: the next turn reads it again.
        if (text.error().message == gate_status_error(401))
        {
            key_.reset();
        }
        co_return std::nullopt;
    }
    // At rest the gate answers the same text turn after turn: it is read once.
    if (*text != status_text_)
    {
        auto status = read_gate_status_text(*text);
        if (!status)
        {
            co_return std::nullopt;
        }
        status_ = std::move(*status);
        status_text_ = std::move(*text);
    }
    co_return status_;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
