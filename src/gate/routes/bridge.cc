#include "gate/routes/bridge.h"

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async.h"
#include "gate/gate_state.h"
#include "gate/http/socket_write.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
using core::use_nothrow;
using namespace net::experimental::awaitable_operators;

namespace
{

constexpr std::size_t BridgeBufferSize = 8 * 1024;
// Once the phone's side has ended and the end has been passed on, the peer must end its side within
// this: a live peer does so at once (a WebSocket peer answers the end of its input with its own end), so
// only a stalled one reaches it, and the phone that has gone does not keep its connection.
constexpr std::int64_t PeerEndWait = 2;

struct Ends
{
    BridgeEnd phone;
    BridgeEnd peer;
    // Each socket in the watch of the phone's context, for the deadline of writes to it; the deadline
    // of either closes both.
    std::unique_ptr<Watched> watched;
    std::unique_ptr<Watched> watched_peer;

    [[nodiscard]] WatchedConnection* watched_phone() const { return watched ? &watched->connection : nullptr; }
    [[nodiscard]] WatchedConnection* watched_toward_peer() const
    {
        return watched_peer ? &watched_peer->connection : nullptr;
    }

    void close_both()
    {
        boost::system::error_code ignored;
        // Closing cuts any wait on either socket; errors mean it is already closed.
        phone.socket.close(ignored);
        peer.socket.close(ignored);
    }

    void abort() { close_both(); }
};

// Copies from one end to the other, the writes watched when `to_watched` is given. End of input shuts
// down writing toward the other side, which must then end within PeerEndWait when `must_end_too`; any
// error ends the whole bridge by closing both sockets.
net::awaitable<void> copy(std::shared_ptr<Ends> ends,
                          BridgeEnd& from,
                          BridgeEnd& to,
                          WatchedConnection* to_watched,
                          bool must_end_too = false)
{
    if (from.leftover.size() > 0)
    {
        std::array<net::const_buffer, 2> const out{from.leftover.data(), net::const_buffer()};
        if (co_await write_rest(to.socket, out, 0, to_watched))
        {
            ends->close_both();
            co_return;
        }
        from.leftover.consume(from.leftover.size());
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
            if (must_end_too && to_watched != nullptr)
            {
                to_watched->entry.deadline = to_watched->watch.now() + PeerEndWait;
            }
            co_return;
        }
        if (read_error)
        {
            ends->close_both();
            co_return;
        }
        std::array<net::const_buffer, 2> const out{net::buffer(buffer.data(), n), net::const_buffer()};
        if (co_await write_rest(to.socket, out, 0, to_watched))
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
        std::array<net::const_buffer, 2> const out{net::buffer(greeting), net::const_buffer()};
        if (co_await write_rest(ends->phone.socket, out, 0, ends->watched_phone()))
        {
            ends->close_both();
            task->mark_finished();
            co_return;
        }
    }
    co_await (copy(ends, ends->phone, ends->peer, ends->watched_toward_peer(), true) &&
              copy(ends, ends->peer, ends->phone, ends->watched_phone()));
    ends->close_both();
    task->mark_finished();
}

} // namespace

bool start_bridge(GateState& state,
                  std::string_view phone_id,
                  net::any_io_executor const& executor,
                  BridgeEnd phone,
                  BridgeEnd peer,
                  std::string greeting,
                  ConnectionWatch* watch)
{
    auto ends = std::make_shared<Ends>(Ends{std::move(phone), std::move(peer), nullptr, nullptr});
    if (watch != nullptr)
    {
        ends->watched = std::make_unique<Watched>(*watch, ends->phone.socket);
        ends->watched->entry.peer = &ends->peer.socket;
        ends->watched_peer = std::make_unique<Watched>(*watch, ends->peer.socket);
        ends->watched_peer->entry.peer = &ends->phone.socket;
    }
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
