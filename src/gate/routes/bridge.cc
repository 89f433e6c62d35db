#include "gate/routes/bridge.h"

#include <array>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "core/async.h"
#include "gate/gate_state.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
using core::use_nothrow;
using namespace net::experimental::awaitable_operators;

namespace
{

constexpr std::size_t BridgeBufferSize = 8 * 1024;

struct Ends
{
    BridgeEnd phone;
    BridgeEnd peer;

    void close_both()
    {
        boost::system::error_code ignored;
        // Closing cuts any wait on either socket; errors mean it is already closed.
        phone.socket.close(ignored);
        peer.socket.close(ignored);
    }

    void abort() { close_both(); }
};

// Copies from one end to the other. End of input shuts down writing toward the other side; any error
// ends the whole bridge by closing both sockets.
net::awaitable<void> copy(std::shared_ptr<Ends> ends, BridgeEnd& from, BridgeEnd& to)
{
    if (from.leftover.size() > 0)
    {
        auto [ec, n] = co_await net::async_write(to.socket, from.leftover.data(), use_nothrow);
        if (ec)
        {
            ends->close_both();
            co_return;
        }
        from.leftover.consume(n);
    }
    std::array<char, BridgeBufferSize> buffer;
    for (;;)
    {
        auto [read_error, n] = co_await from.socket.async_read_some(net::buffer(buffer), use_nothrow);
        if (read_error == net::error::eof)
        {
            boost::system::error_code ignored;
            // The other side may be gone already; the other direction then fails and ends the bridge.
            to.socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (read_error)
        {
            ends->close_both();
            co_return;
        }
        auto [write_error, written] = co_await net::async_write(to.socket, net::buffer(buffer.data(), n), use_nothrow);
        if (write_error)
        {
            ends->close_both();
            co_return;
        }
    }
}

net::awaitable<void> run_bridge(std::shared_ptr<Ends> ends, std::shared_ptr<LiveTask> task, std::string greeting)
{
    if (!greeting.empty())
    {
        auto [ec, n] = co_await net::async_write(ends->phone.socket, net::buffer(greeting), use_nothrow);
        if (ec)
        {
            ends->close_both();
            task->mark_finished();
            co_return;
        }
    }
    co_await (copy(ends, ends->phone, ends->peer) && copy(ends, ends->peer, ends->phone));
    ends->close_both();
    task->mark_finished();
}

} // namespace

bool start_bridge(GateState& state,
                  std::string_view phone_id,
                  net::any_io_executor const& executor,
                  BridgeEnd phone,
                  BridgeEnd peer,
                  std::string greeting)
{
    auto ends = std::make_shared<Ends>(Ends{std::move(phone), std::move(peer)});
    auto task = LiveTask::closing_on(executor, std::weak_ptr<Ends>(ends));
    if (!register_phone_bridge(state, phone_id, task))
    {
        ends->close_both();
        return false;
    }
    core::spawn_reported(executor, run_bridge(std::move(ends), std::move(task), std::move(greeting)), "bridge");
    return true;
}

} // namespace tillgrove::gate
