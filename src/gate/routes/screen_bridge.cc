#include "gate/routes/screen_bridge.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "core/async.h"
#include "core/crypto.h"
#include "core/header_text.h"
#include "gate/gate_state.h"
#include "gate/http/exchange.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using core::use_nothrow;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace
{

constexpr std::size_t VncReadSize = 64 * 1024;
// A read fills at most this much of the buffer, so that a message and its 4-byte frame header fit in
// the 64 KiB that one write of Asio's hands the socket: each message then costs one system call.
constexpr std::size_t VncReadLimit = VncReadSize - 4;
constexpr std::size_t MessageLimit = 64 * 1024 * 1024;
// The phone's messages go on to the VNC server in pieces of at most this size, as they arrive: a
// message of any size then holds no more than this.
constexpr std::size_t PhonePieceSize = 16 * 1024;
// A phone that never answers the closing handshake is dropped after this.
constexpr auto CloseWait = std::chrono::seconds(20);
constexpr std::string_view WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The phone's socket under the WebSocket framing. While `quiet`, what is written is dropped as if it
// were sent: the framing layer's own handshake answer names its library, and the route's answer goes
// out instead. While `renewing` is set, each write begins a new wait for the phone: the framing layer
// writes a message piece by piece, each piece once the last has moved.
class PhoneSocket
{
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit PhoneSocket(tcp::socket socket)
        : socket_(std::move(socket))
    {
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    tcp::socket const& next_layer() const noexcept { return socket_; }

    template <class Buffers, class Token> auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token> auto async_write_some(Buffers const& buffers, Token&& token)
    {
        return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler)
            {
                if (!quiet)
                {
                    if (renewing != nullptr)
                    {
                        renewing->waiting();
                    }
                    socket_.async_write_some(buffers, std::move(handler));
                    return;
                }
                auto const executor = net::get_associated_executor(handler, socket_.get_executor());
                net::post(executor,
                          [handler = std::move(handler), n = net::buffer_size(buffers)]() mutable
                          { std::move(handler)(boost::system::error_code{}, n); });
            },
            token);
    }

    bool quiet = false;
    WriteWait* renewing = nullptr;

  private:
    tcp::socket socket_;
};

// The framing layer's closing of the connection, on the socket underneath.
template <class Handler> void async_teardown(beast::role_type role, PhoneSocket& socket, Handler&& handler)
{
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = websocket::stream<PhoneSocket>;

// One bridge: the phone's WebSocket, the VNC connection and the read buffers, all used on the
// connection's own executor.
struct Bridge
{
    Bridge(tcp::socket phone, ConnectionSlot phone_slot, net::any_io_executor const& executor)
        : slot(std::move(phone_slot))
        , ws(std::move(phone))
        , vnc(executor)
        , buffer(VncReadSize)
        , phone_piece(PhonePieceSize)
    {
    }

    void close_both()
    {
        boost::system::error_code ignored;
        // Closing cuts any wait on either socket; errors mean it is already closed.
        beast::get_lowest_layer(ws).close(ignored);
        vnc.close(ignored);
    }

    void abort()
    {
        aborted = true;
        close_both();
    }

    // The phone's connection still counts among the gate's open ones. Given back last, once the
    // buffers are free, as the last place of a burst gives free memory back.
    ConnectionSlot slot;
    WebSocket ws;
    tcp::socket vnc;
    std::vector<char> buffer;
    std::vector<char> phone_piece;
    std::atomic<bool> aborted{false};
    // The phone's socket in its context's watch, for the deadline of messages to it.
    std::unique_ptr<Watched> watched;
};

// What the bridge needs of the request: the bytes read past its head and the handshake's decisions.
struct Upgrade
{
    beast::flat_buffer leftover;
    bool asked;
    std::string accept;
    bool binary;
};

void add_accept_headers(http::fields& fields, std::string const& accept, bool binary)
{
    fields.set("connection", "upgrade");
    fields.set("upgrade", "websocket");
    fields.set("sec-websocket-accept", accept);
    if (binary)
    {
        fields.set("sec-websocket-protocol", "binary");
    }
}

// Closes the WebSocket with a Close message without status code (unless a close is under way); any
// failure is ignored, as the connection is dropped next anyway.
net::awaitable<void> close_phone(Bridge& bridge)
{
    if (bridge.ws.is_open())
    {
        // Failing here means the phone is gone already.
        (void)co_await bridge.ws.async_close(websocket::close_reason{}, use_nothrow);
    }
}

// VNC server to phone: one binary message per read, each written out before the next read.
net::awaitable<void> vnc_to_phone(Bridge& bridge)
{
    for (;;)
    {
        auto [read_error, n] =
            co_await bridge.vnc.async_read_some(net::buffer(bridge.buffer.data(), VncReadLimit), use_nothrow);
        if (read_error || n == 0)
        {
            break;
        }
        // A message whose writes move no byte for WriteDeadline ends it: a phone that reads slowly keeps
        // its screen however long a message takes.
        std::optional<WriteWait> wait;
        if (bridge.watched)
        {
            wait.emplace(bridge.watched->connection, beast::get_lowest_layer(bridge.ws));
            bridge.ws.next_layer().renewing = &*wait;
        }
        auto [write_error, written] = co_await bridge.ws.async_write(net::buffer(bridge.buffer.data(), n), use_nothrow);
        bridge.ws.next_layer().renewing = nullptr;
        wait.reset();
        if (write_error)
        {
            bridge.close_both();
            co_return;
        }
    }
    if (!bridge.aborted)
    {
        co_await close_phone(bridge);
    }
    bridge.close_both();
}

// Phone to VNC server: the payload of each binary or text message, piece by piece as it arrives, each
// written out before the next read. Pings are answered inside the read; a Close, the end of the stream
// or a framing error (a message past MessageLimit among them) end it.
net::awaitable<void> phone_to_vnc(Bridge& bridge)
{
    auto const piece = net::buffer(bridge.phone_piece);
    for (;;)
    {
        auto [read_error, n] = co_await bridge.ws.async_read_some(piece, use_nothrow);
        if (read_error)
        {
            break;
        }
        auto [write_error, written] = co_await net::async_write(bridge.vnc, net::buffer(piece, n), use_nothrow);
        if (write_error)
        {
            break;
        }
    }
    boost::system::error_code ignored;
    // The other direction then ends at its read and closes the phone's side.
    bridge.vnc.close(ignored);
}

net::awaitable<void>
screen_bridge(std::shared_ptr<Bridge> bridge, std::shared_ptr<LiveTask> task, Upgrade upgrade, std::uint16_t port)
{
    struct Finished
    {
        LiveTask& task;
        ~Finished() { task.mark_finished(); }
    } finished{*task};

    auto& ws = bridge->ws;
    auto& phone = beast::get_lowest_layer(ws);
    // The 101 as the route answered it: its four headers and no others.
    http::response<http::empty_body> answer{http::status::switching_protocols, 11};
    add_accept_headers(answer, upgrade.accept, upgrade.binary);
    if (!upgrade.asked)
    {
        // The request never asked to switch: the 101 goes out as answered, and the connection ends.
        // The connection is dropped next either way.
        (void)co_await http::async_write(phone, answer, use_nothrow);
        bridge->close_both();
        co_return;
    }

    // The handshake was decided by the route: Beast is handed a request that passes its own checks,
    // and its answer is dropped for the route's.
    ws.set_option(websocket::stream_base::timeout{CloseWait, websocket::stream_base::none(), false});
    ws.read_message_max(MessageLimit);
    ws.auto_fragment(false);
    ws.binary(true);
    static constexpr std::string_view Handshake = "GET / HTTP/1.1\r\nhost: screen\r\nupgrade: websocket\r\n"
                                                  "connection: upgrade\r\nsec-websocket-version: 13\r\n"
                                                  "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ws.next_layer().quiet = true;
    auto [accept_error] = co_await ws.async_accept(
        beast::buffers_cat(net::buffer(Handshake.data(), Handshake.size()), upgrade.leftover.data()), use_nothrow);
    ws.next_layer().quiet = false;
    if (accept_error || bridge->aborted)
    {
        bridge->close_both();
        co_return;
    }
    auto [answer_error, answer_size] = co_await http::async_write(phone, answer, use_nothrow);
    if (answer_error || bridge->aborted)
    {
        bridge->close_both();
        co_return;
    }

    auto [connect_error] =
        co_await bridge->vnc.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), use_nothrow);
    if (connect_error || bridge->aborted)
    {
        if (!bridge->aborted)
        {
            co_await close_phone(*bridge);
        }
        bridge->close_both();
        co_return;
    }
    boost::system::error_code ignored;
    // Small screen updates go out at once; without it they would wait for the phone's acknowledgement.
    bridge->vnc.set_option(tcp::no_delay(true), ignored);

    co_await (vnc_to_phone(*bridge) && phone_to_vnc(*bridge));
    bridge->close_both();
}

} // namespace

net::awaitable<std::optional<Answer>>
screen_websocket_accept(GateState& state, Exchange& exchange, std::string const& phone_id)
{
    auto const& head = exchange.head();
    auto const key = head.find(http::field::sec_websocket_key);
    if (!key)
    {
        co_return refuse(Refusal::NotAWebSocket);
    }
    auto accept = websocket_accept_value(*key);
    bool const binary = selects_binary(head.find(http::field::sec_websocket_protocol));
    bool const asked = head.version() == 11 && head.find(http::field::upgrade).has_value();

    auto executor = exchange.stream().get_executor();
    auto taken = exchange.take_connection();
    auto bridge = std::make_shared<Bridge>(std::move(taken.socket), std::move(taken.slot), executor);
    if (taken.watch != nullptr)
    {
        bridge->watched = std::make_unique<Watched>(*taken.watch, beast::get_lowest_layer(bridge->ws));
    }
    auto task = LiveTask::closing_on(executor, std::weak_ptr<Bridge>(bridge));
    if (!register_phone_bridge(state, phone_id, task))
    {
        // Removed or paused since the router's checks.
        bridge->close_both();
        co_return std::nullopt;
    }
    core::spawn_reported(executor,
                         screen_bridge(std::move(bridge),
                                       std::move(task),
                                       Upgrade{std::move(taken.leftover), asked, std::move(accept), binary},
                                       state.vnc_port),
                         "screen bridge");
    co_return std::nullopt;
}

bool selects_binary(std::optional<std::string_view> protocols)
{
    if (!protocols)
    {
        return false;
    }
    if (!core::is_plain_header_value(*protocols))
    {
        return false;
    }
    std::string_view left = *protocols;
    for (;;)
    {
        auto const comma = left.find(',');
        if (core::trim_blanks(left.substr(0, comma)) == "binary")
        {
            return true;
        }
        if (comma == std::string_view::npos)
        {
            return false;
        }
        left.remove_prefix(comma + 1);
    }
}

std::string websocket_accept_value(std::string_view key)
{
    std::string text(key);
    text += WebSocketGuid;
    auto const digest = core::sha1(text);
    return core::base64(digest);
}

} // namespace tillgrove::gate
