#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "gate/http/proxy_client.h"
#include "support/fake_process.h"

namespace tillgrove::gate
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;

// A listener standing in for the engine: it keeps the connections it accepts, to see when the pool
// closes them.
class Engine
{
  public:
    explicit Engine(net::io_context& context)
        : acceptor_(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0))
    {
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    net::ip::tcp::socket accept()
    {
        net::ip::tcp::socket socket(acceptor_.get_executor());
        acceptor_.accept(socket);
        return socket;
    }

  private:
    net::ip::tcp::acceptor acceptor_;
};

// Runs the context until the engine's end of `socket` sees the connection closed (reset, when the pool closed
// it with bytes unread), at most `wait`.
bool closed_within(net::io_context& context, net::ip::tcp::socket& socket, std::chrono::milliseconds wait)
{
    bool closed = false;
    char byte = 0;
    socket.async_read_some(net::buffer(&byte, 1),
                           [&](boost::system::error_code ec, std::size_t)
                           { closed = ec == net::error::eof || ec == net::error::connection_reset; });
    context.restart();
    context.run_for(wait);
    if (!closed)
    {
        socket.cancel();
        context.restart();
        context.run();
    }
    return closed;
}

// Connects on the context and gives the connection back to the pool at once; the engine's end.
net::ip::tcp::socket pool_one(net::io_context& context, ProxyClient& client, Engine& engine)
{
    std::optional<EngineConnectionPtr> connected;
    core::spawn_reported(
        context,
        [&]() -> net::awaitable<void>
        {
            auto made = client.unconnected(context.get_executor());
            auto connect = co_await client.connect(*made);
            EXPECT_TRUE(connect) << (connect ? "" : connect.error().message);
            if (connect)
            {
                connected = std::move(made);
            }
        },
        "test connect");
    context.restart();
    while (!connected && context.run_one_for(2s) > 0)
    {
    }
    EXPECT_TRUE(connected);
    // Waiting in the listener's backlog since the connect.
    auto peer = engine.accept();
    if (connected)
    {
        client.give_back(std::move(*connected));
    }
    return peer;
}

TEST(GateProxyClient, PooledConnectionsAreClosedOnceIdlePastTheLimitEachTimeThePoolFillsAgain)
{
    net::io_context context(1);
    Engine engine(context);
    ProxyClient client({context.get_executor()}, engine.port(), 300ms);

    // The closing task ends with the pool empty; the next connection given back must start it again.
    for (int round = 0; round < 2; ++round)
    {
        auto peer = pool_one(context, client, engine);
        EXPECT_FALSE(closed_within(context, peer, 100ms)) << "round " << round << ": closed before the limit";
        EXPECT_TRUE(closed_within(context, peer, 2s)) << "round " << round << ": still open past the limit";
        EXPECT_EQ(client.take_idle(context.get_executor()), nullptr) << "round " << round;
    }
}

TEST(GateProxyClient, ConnectionTakenBeforeTheLimitStaysOpen)
{
    net::io_context context(1);
    Engine engine(context);
    ProxyClient client({context.get_executor()}, engine.port(), 300ms);

    auto peer = pool_one(context, client, engine);
    auto taken = client.take_idle(context.get_executor());
    ASSERT_NE(taken, nullptr);
    // The closing task wakes when the connection would have been due and finds the pool empty.
    EXPECT_FALSE(closed_within(context, peer, 700ms));
    EXPECT_TRUE(taken->socket.is_open());
}

// Idle time is the clock's: a connection taken just before the limit is handed out, one taken past it
// is closed instead, whatever the system's time did meanwhile.
TEST(GateProxyClient, IdleTimeIsReadOnTheClockItIsGiven)
{
    net::io_context context(1);
    Engine engine(context);
    test::FakeClock clock;
    ProxyClient client({context.get_executor()}, engine.port(), 90s, clock);

    auto peer = pool_one(context, client, engine);
    clock.advance(89s);
    auto taken = client.take_idle(context.get_executor());
    ASSERT_NE(taken, nullptr);
    client.give_back(std::move(taken));
    clock.advance(90s);
    EXPECT_EQ(client.take_idle(context.get_executor()), nullptr);
    EXPECT_TRUE(closed_within(context, peer, 2s));
}

// A connection is handed out only until EngineKeepAliveMargin before the idle time the engine's last
// answer on it said it keeps it: a request written as the engine closes it would be lost. One whose answer
// said nothing is handed out up to the pool's own limit.
TEST(GateProxyClient, AConnectionIsHandedOutOnlyWithinTheIdleTimeTheEngineSaid)
{
    struct Row
    {
        char const* name;
        std::string said;
        std::chrono::milliseconds idle;
        bool handed_out;
    };
    std::array const rows{
        Row{"Node's 5 s, idle 3.9 s", "Keep-Alive: timeout=5\r\n", 3900ms, true},
        Row{"Node's 5 s, idle 4 s", "Keep-Alive: timeout=5\r\n", 4s, false},
        Row{"nothing said, idle 80 s", "", 80s, true},
    };
    for (auto const& row : rows)
    {
        net::io_context context(1);
        Engine engine(context);
        test::FakeClock clock;
        ProxyClient client({context.get_executor()}, engine.port(), 90s, clock);
        auto peer = pool_one(context, client, engine);
        auto taken = client.take_idle(context.get_executor());
        ASSERT_NE(taken, nullptr) << row.name;
        boost::system::error_code ec;
        taken->parser.start(false);
        (void)taken->parser.put_head("HTTP/1.1 200 OK\r\n" + row.said + "Content-Length: 0\r\n\r\n", 8192, ec);
        ASSERT_FALSE(ec) << row.name;
        client.give_back(std::move(taken));
        clock.advance(row.idle);
        EXPECT_EQ(client.take_idle(context.get_executor()) != nullptr, row.handed_out) << row.name;
    }
}

// What the engine does to a pooled connection: Node's server closes one idle for 5 s; a crashed one
// resets it; a broken one sends bytes nobody asked for.
enum class EngineDoes
{
    Closes,
    Resets,
    SendsBytes,
};

void engine_does(net::ip::tcp::socket& peer, EngineDoes what)
{
    boost::system::error_code ignored;
    switch (what)
    {
    case EngineDoes::Closes:
        peer.shutdown(net::socket_base::shutdown_send, ignored);
        break;
    case EngineDoes::Resets:
        peer.set_option(net::socket_base::linger(true, 0), ignored);
        peer.close(ignored);
        break;
    case EngineDoes::SendsBytes:
        net::write(peer, net::buffer(std::string_view("HTTP/1.1 408 Request Timeout\r\n\r\n")), ignored);
        break;
    }
}

struct StirredRow
{
    char const* name;
    EngineDoes engine;
};
constexpr std::array<StirredRow, 3> StirredRows{{
    {"closed", EngineDoes::Closes},
    {"reset", EngineDoes::Resets},
    {"spoke", EngineDoes::SendsBytes},
}};

// When the engine stirs a pooled connection: before the pool's watch of it is armed, after, or while the
// context's thread is busy elsewhere, so that no watch runs before a request asks for a connection.
enum class Stirred
{
    BeforeTheWatch,
    AfterTheWatch,
    WhileNothingRuns,
};

// A connection the engine closes, resets or speaks on while idle is never handed out. With the context
// running, the pool's watch takes it out as it is armed (a stir that came before) or as the stir comes,
// nobody asking for a connection, and closes it long before the idle limit. With no watch run (a close
// that arrived while the context's thread served a request), it is seen as the connection is handed out.
// Either way the next idle one is taken.
TEST(GateProxyClient, AConnectionTheEngineStirsWhileIdleIsNeverHandedOut)
{
    for (auto const when : {Stirred::BeforeTheWatch, Stirred::AfterTheWatch, Stirred::WhileNothingRuns})
    {
        for (auto const& row : StirredRows)
        {
            auto const name = std::string(row.name) + (when == Stirred::BeforeTheWatch  ? ", before the watch"
                                                       : when == Stirred::AfterTheWatch ? ", after the watch"
                                                                                        : ", no watch run");
            net::io_context context(1);
            Engine engine(context);
            ProxyClient client({context.get_executor()}, engine.port(), 60s);
            auto kept = pool_one(context, client, engine);
            auto peer = pool_one(context, client, engine);
            if (when == Stirred::AfterTheWatch)
            {
                context.restart();
                context.run_for(PoolWatchAfter + 300ms);
            }
            engine_does(peer, row.engine);
            if (when != Stirred::WhileNothingRuns && row.engine != EngineDoes::Resets)
            {
                // Within the idle limit of 60 s, and no sooner than the watch is armed.
                EXPECT_TRUE(closed_within(context, peer, PoolWatchAfter + 2s)) << name << ": still pooled";
            }
            else if (when != Stirred::WhileNothingRuns)
            {
                context.restart();
                context.run_for(PoolWatchAfter + 300ms);
            }
            else
            {
                // The stir reaches the gate's socket; the context does not run meanwhile.
                std::this_thread::sleep_for(50ms);
            }
            // Only the other connection is left, though the stirred one was given back last.
            auto taken = client.take_idle(context.get_executor());
            ASSERT_NE(taken, nullptr) << name;
            EXPECT_EQ(taken->socket.remote_endpoint().port(), kept.local_endpoint().port()) << name;
            EXPECT_EQ(client.take_idle(context.get_executor()), nullptr) << name;
        }
    }
}

// The watch reads nothing and ends as the connection is taken: every byte of the answer that follows
// reaches the request's own read, however the context ran the watch's end.
TEST(GateProxyClient, ATakenConnectionLosesNoByteOfItsAnswer)
{
    net::io_context context(1);
    Engine engine(context);
    ProxyClient client({context.get_executor()}, engine.port(), 60s);
    auto peer = pool_one(context, client, engine);
    auto taken = client.take_idle(context.get_executor());
    ASSERT_NE(taken, nullptr);
    std::string_view const answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    net::write(peer, net::buffer(answer));
    std::string got(answer.size(), '\0');
    boost::system::error_code error;
    net::async_read(taken->socket, net::buffer(got), [&](boost::system::error_code ec, std::size_t) { error = ec; });
    context.restart();
    context.run_for(2s);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(taken->socket.is_open());
}

} // namespace
} // namespace tillgrove::gate
