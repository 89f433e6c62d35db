#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "gate/http/connection_watch.h"
#include "platform/net.h"
#include "support/processes.h"

namespace tillgrove::gate
{
namespace
{

namespace net = boost::asio;
using namespace std::chrono_literals;

// The check of an empty watch sleeps; a connection that comes later must still be cut at its deadline,
// counted from the time it came and not from the last check (a stale clock would cut it at once).
TEST(GateConnectionWatch, CheckThatSleptWakesForANewEntryAndCutsItAtItsDeadline)
{
    net::io_context context(1);
    ConnectionWatch watch;
    core::spawn_reported(context, check_deadlines(watch), "test deadlines");
    // The check starts and finds nothing to watch, for longer than a check's period.
    context.run_for(1500ms);
    EXPECT_FALSE(context.stopped());

    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    net::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    ConnectionWatch::Entry entry;
    entry.socket = &socket;
    watch.add(entry);
    EXPECT_GE(watch.now(), watch_clock_now() - 1);
    entry.deadline = watch.now() + 2;

    context.restart();
    context.run_for(1100ms);
    EXPECT_TRUE(socket.is_open()) << "cut before its deadline";
    auto const until = std::chrono::steady_clock::now() + 3s;
    while (socket.is_open() && std::chrono::steady_clock::now() < until)
    {
        context.restart();
        context.run_for(100ms);
    }
    EXPECT_FALSE(socket.is_open()) << "not cut at its deadline";
    watch.remove(entry);
    EXPECT_TRUE(watch.empty());
}

// Connections waiting for a request nobody has proven yet give way, oldest first, to the budget of
// bytes they hold and to a new connection at the cap; a connection serving a proven request never does.
TEST(GateConnectionWatch, TheOldestUnprovenConnectionsGiveWay)
{
    net::io_context context(1);
    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ConnectionWatch watch(100);
    std::array<net::ip::tcp::socket, 5> sockets{net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context)};
    std::array<ConnectionWatch::Entry, 5> entries;
    for (std::size_t i = 0; i < sockets.size(); ++i)
    {
        sockets[i].connect(acceptor.local_endpoint());
        entries[i].socket = &sockets[i];
        watch.add(entries[i]);
        // The first serves a proven request; the others wait for theirs.
        if (i > 0)
        {
            watch.wait_unproven(entries[i], HeadDeadline);
        }
    }
    EXPECT_EQ(watch.unproven(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
    {
        watch.hold(entries[i], 30);
    }
    EXPECT_EQ(watch.held(), 90u);
    EXPECT_TRUE(std::all_of(sockets.begin(), sockets.end(), [](auto& s) { return s.is_open(); })) << "within budget";

    watch.hold(entries[4], 30);
    EXPECT_TRUE(sockets[0].is_open()) << "a proven connection is never closed";
    EXPECT_FALSE(sockets[1].is_open()) << "the oldest unproven one gives way";
    EXPECT_TRUE(sockets[2].is_open() && sockets[3].is_open() && sockets[4].is_open());
    EXPECT_EQ(watch.held(), 90u);
    EXPECT_EQ(watch.unproven(), 3u);

    // A request proven gives back what it held; room made for a new connection takes the next oldest.
    watch.stop_unproven(entries[2]);
    EXPECT_EQ(watch.held(), 60u);
    EXPECT_TRUE(watch.close_for_room(false));
    EXPECT_TRUE(sockets[2].is_open());
    EXPECT_FALSE(sockets[3].is_open());
    EXPECT_TRUE(watch.close_for_room(false));
    EXPECT_FALSE(watch.close_for_room(false)) << "nothing unproven is left";
    EXPECT_EQ(watch.held(), 0u);
    for (auto& entry : entries)
    {
        watch.remove(entry);
    }
    EXPECT_TRUE(watch.empty());
    EXPECT_EQ(watch.unproven(), 0u);
}

// A connection that showed a valid key (a phone's, the window's) waits for its next request unproven
// like any other, but gives way, to the budget and at the cap, only once no stranger is left, however
// old it is.
TEST(GateConnectionWatch, ConnectionsThatShowedAKeyGiveWayOnlyAfterEveryStranger)
{
    net::io_context context(1);
    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ConnectionWatch watch(100);
    std::array<net::ip::tcp::socket, 4> sockets{net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context),
                                                net::ip::tcp::socket(context)};
    std::array<ConnectionWatch::Entry, 4> entries;
    for (std::size_t i = 0; i < sockets.size(); ++i)
    {
        sockets[i].connect(acceptor.local_endpoint());
        entries[i].socket = &sockets[i];
        watch.add(entries[i]);
    }
    // The two oldest showed a key with a request before; the first is between requests when it does.
    watch.showed_key(entries[0]);
    for (auto& entry : entries)
    {
        watch.wait_unproven(entry, IdleLimit);
    }
    watch.showed_key(entries[1]);
    EXPECT_EQ(watch.unproven(), 4u);
    EXPECT_EQ(watch.strangers(), 2u);

    // The budget: the keyed entries' own bytes push it over, and a stranger gives way.
    watch.hold(entries[0], 40);
    watch.hold(entries[1], 40);
    watch.hold(entries[2], 30);
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_FALSE(sockets[2].is_open()) << "the oldest stranger gives way to the budget";
    EXPECT_TRUE(sockets[3].is_open());
    EXPECT_EQ(watch.strangers(), 1u);

    // At the cap: the last stranger first, then keyed ones, oldest first.
    EXPECT_TRUE(watch.close_for_room(true));
    EXPECT_FALSE(sockets[3].is_open());
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_EQ(watch.strangers(), 0u);
    EXPECT_FALSE(watch.close_for_room(true)) << "no stranger is left";
    EXPECT_TRUE(sockets[0].is_open() && sockets[1].is_open());
    EXPECT_TRUE(watch.close_for_room(false));
    EXPECT_FALSE(sockets[0].is_open());
    EXPECT_TRUE(sockets[1].is_open());
    for (auto& entry : entries)
    {
        watch.remove(entry);
    }
    EXPECT_EQ(watch.unproven(), 0u);
    EXPECT_EQ(watch.strangers(), 0u);
    EXPECT_EQ(watch.held(), 0u);
}

// A request that works with the engine ends when its phone closes or resets the connection, the
// engine's side with it; a phone that still waits keeps both, and so does every connection whose
// hang-up is not watched.
TEST(GateConnectionWatch, APhoneThatHangsUpEndsItsWaitOnTheEngine)
{
    enum class Phone
    {
        Waits,
        SendsMore,
        HalfCloses,
        Closes,
        ClosesAfterMore,
        Resets,
    };
    struct Row
    {
        char const* name;
        Phone phone;
        bool watched;
        bool ends;
    };
    std::array<Row, 7> const rows{{
        {"a phone that waits", Phone::Waits, true, false},
        {"a phone that sends more (its next request)", Phone::SendsMore, true, false},
        {"a phone that half-closes", Phone::HalfCloses, true, true},
        {"a phone that closes", Phone::Closes, true, true},
        {"a phone that closes after bytes the gate has not read", Phone::ClosesAfterMore, true, true},
        {"a phone that resets", Phone::Resets, true, true},
        {"a phone that closes while its hang-up is not watched", Phone::Closes, false, false},
    }};
    net::io_context context(1);
    net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    auto const connected = [&](net::ip::tcp::socket& near, net::ip::tcp::socket& far)
    {
        far.connect(acceptor.local_endpoint());
        acceptor.accept(near);
    };
    for (auto const& row : rows)
    {
        ConnectionWatch watch;
        net::ip::tcp::socket phone(context);
        net::ip::tcp::socket gate_side(context);
        net::ip::tcp::socket engine(context);
        net::ip::tcp::socket engine_side(context);
        connected(gate_side, phone);
        connected(engine_side, engine);
        ConnectionWatch::Entry entry;
        entry.socket = &gate_side;
        entry.peer = &engine;
        entry.ends_with_hang_up = row.watched;
        watch.add(entry);

        if (row.phone == Phone::SendsMore || row.phone == Phone::ClosesAfterMore)
        {
            net::write(phone, net::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
        }
        if (row.phone == Phone::HalfCloses)
        {
            phone.shutdown(net::ip::tcp::socket::shutdown_send);
        }
        if (row.phone == Phone::Resets)
        {
            phone.set_option(net::socket_base::linger(true, 0));
        }
        if (row.phone == Phone::Closes || row.phone == Phone::ClosesAfterMore || row.phone == Phone::Resets)
        {
            phone.close();
        }
        // Loopback delivers the close at once; a moment for the gate's side to see it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(watch.check(watch.now()), row.ends ? 1u : 0u) << row.name;
        EXPECT_EQ(gate_side.is_open(), !row.ends) << row.name;
        EXPECT_EQ(engine.is_open(), !row.ends) << row.name << ": the engine's side";
        watch.remove(entry);
    }
}

// Sockets connected to a loopback listener, for entries whose closing the tests look at.
struct Sockets
{
    explicit Sockets(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            sockets.emplace_back(context).connect(acceptor.local_endpoint());
        }
    }
    net::io_context context{1};
    net::ip::tcp::acceptor acceptor{context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    std::deque<net::ip::tcp::socket> sockets;
};

// At the cap, a stranger whose head does not keep pace (nothing of it has come, or a byte long ago) gives
// way before a head that is arriving at a phone's pace, however much longer ago that one's last byte
// came; among heads keeping pace, the one longest without a byte; keyed connections last.
TEST(GateConnectionWatch, AHeadThatDoesNotKeepPaceGivesWayBeforeOneThatDoes)
{
    Sockets made(5);
    ConnectionWatch watch;
    std::array<ConnectionWatch::Entry, 5> entries;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        entries[i].socket = &made.sockets[i];
    }
    // In the order of their last byte: two heads keeping pace (a phone's first segment), one byte of a
    // head, a connection that sent nothing, and a phone's kept connection.
    auto const waits = [&](std::size_t i, std::size_t bytes)
    {
        watch.add(entries[i]);
        watch.wait_for_head(entries[i], HeadDeadline, 0);
        if (bytes > 0)
        {
            watch.heard_from(entries[i], bytes);
        }
    };
    waits(0, 1400);
    waits(1, 1400);
    waits(2, 1);
    waits(3, 0);
    watch.add(entries[4]);
    watch.request_began(entries[4]);
    watch.showed_key(entries[4], "0011223344556677");
    watch.wait_for_head(entries[4], IdleLimit, 0);
    EXPECT_EQ(watch.strangers(), 4u);
    EXPECT_EQ(watch.silent_strangers(), 1u);
    // One byte is behind the pace after 1/MinHeadRate s; 1,400 bytes keep it for 20 s.
    std::this_thread::sleep_for(100ms);

    auto const open = [&]
    {
        std::array<bool, 5> now{};
        std::transform(made.sockets.begin(), made.sockets.end(), now.begin(), [](auto& s) { return s.is_open(); });
        return now;
    };
    struct Step
    {
        char const* name;
        std::array<bool, 5> open;
    };
    std::array<Step, 4> const steps{{
        {"the byte long ago first", {true, true, false, true, true}},
        {"then what sent nothing", {true, true, false, false, true}},
        {"then the head longest without a byte", {true, false, false, false, true}},
        {"then the other head", {false, false, false, false, true}},
    }};
    // Another byte of the first head: the second has now gone longest without one.
    watch.heard_from(entries[0], 1);
    for (auto const& step : steps)
    {
        EXPECT_TRUE(watch.close_for_room(true)) << step.name;
        EXPECT_EQ(open(), step.open) << step.name;
    }
    EXPECT_EQ(watch.silent_strangers(), 0u);
    EXPECT_FALSE(watch.close_for_room(true)) << "no stranger is left";
    EXPECT_TRUE(watch.close_for_room(false));
    EXPECT_FALSE(made.sockets[4].is_open()) << "the keyed one once no stranger is left";
    for (auto& entry : entries)
    {
        watch.remove(entry);
    }
    EXPECT_EQ(watch.unproven(), 0u);
    EXPECT_EQ(watch.strangers(), 0u);
}

// A phone's removal (or a pause, for every phone) takes the standing its key gave: the phone's kept
// connections that wait with nothing sent are closed, its others count as strangers, and a request of
// it under way gains nothing; other phones' (after a removal) and the window's keep theirs, a window's
// first request under way meanwhile included.
TEST(GateConnectionWatch, ARemovedOrPausedPhoneLosesTheStandingOfItsKey)
{
    std::string const removed = "0011223344556677";
    std::string const other = "8899aabbccddeeff";
    struct Row
    {
        char const* name;
        std::optional<std::string_view> withdrawn;
        // For the removed phone's kept connection, its head arriving, its request under way, the other
        // phone's kept connection, the window's, and the window's request under way: closed, and without
        // the standing of a key afterwards.
        std::array<bool, 6> closed;
        std::array<bool, 6> stranger;
    };
    std::array<Row, 2> const rows{{
        {"removal", removed, {true, false, false, false, false, false}, {true, true, true, false, false, false}},
        {"pause", std::nullopt, {true, false, false, true, false, false}, {true, true, true, true, false, false}},
    }};
    for (auto const& row : rows)
    {
        Sockets made(6);
        ConnectionWatch watch;
        std::array<ConnectionWatch::Entry, 6> entries;
        std::array<std::string, 6> const keys{removed, removed, removed, other, "", ""};
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            entries[i].socket = &made.sockets[i];
            watch.add(entries[i]);
            watch.request_began(entries[i]);
            if (i == 5)
            {
                // A new connection of the window's, its first request not yet answered.
                continue;
            }
            watch.showed_key(entries[i], keys[i]);
            if (i != 2)
            {
                watch.wait_for_head(entries[i], IdleLimit, 0);
            }
        }
        watch.heard_from(entries[1], 1);
        watch.request_began(entries[2]);

        watch.withdraw(row.withdrawn);
        // The requests under way end and wait for the next unproven.
        for (std::size_t const i : {2, 5})
        {
            watch.showed_key(entries[i], keys[i]);
            watch.wait_for_head(entries[i], IdleLimit, 1);
        }
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            EXPECT_EQ(!made.sockets[i].is_open(), row.closed[i]) << row.name << ", entry " << i;
            EXPECT_EQ(!entries[i].keyed, row.stranger[i]) << row.name << ", entry " << i;
        }
        EXPECT_EQ(watch.strangers(), 2u) << row.name;
        for (auto& entry : entries)
        {
            watch.remove(entry);
        }
    }
}

// While every connection waits for a head, the check sleeps until the first of their deadlines, not
// once a second; a head's first byte and a request being served bring it forward, and a served
// connection is still cut at its deadline.
TEST(GateConnectionWatch, ConnectionsThatAllWaitForAHeadWakeTheCheckOnlyWhenOneIsDue)
{
    Sockets made(1);
    auto& context = made.context;
    ConnectionWatch watch;
    core::spawn_reported(context, check_deadlines(watch), "test deadlines");
    ConnectionWatch::Entry entry;
    entry.socket = &made.sockets[0];
    watch.add(entry);
    watch.wait_for_head(entry, IdleLimit, 0);
    // The checks that follow the connection's coming.
    context.run_for(CheckSpacing + 500ms);
    auto const idle_due = ConnectionWatch::TimePoint(std::chrono::seconds(entry.deadline));
    EXPECT_EQ(watch.next_check(), idle_due) << "asleep until the idle limit";

    watch.heard_from(entry, 1);
    EXPECT_LE(watch.next_check(), std::chrono::steady_clock::now() + HeadDeadline + 1s) << "the head's deadline";
    EXPECT_LT(watch.next_check(), idle_due);

    watch.request_began(entry);
    EXPECT_LE(watch.next_check(), std::chrono::steady_clock::now() + CheckSpacing) << "checked while served";
    entry.deadline = watch.now() + 1;
    auto const until = std::chrono::steady_clock::now() + 5s;
    while (made.sockets[0].is_open() && std::chrono::steady_clock::now() < until)
    {
        context.restart();
        context.run_for(100ms);
    }
    EXPECT_FALSE(made.sockets[0].is_open()) << "not cut at its deadline";
    watch.remove(entry);
}

// A write's deadline counts from the last check that found more of its bytes taken by the peer, as the
// kernel counts them: a peer that reads a little at a time keeps its connection however long the
// write lasts, one that takes nothing is cut at the deadline. The checks are given the time, so the
// deadline passes at once.
TEST(GateConnectionWatch, AWriteLivesWhileItsPeerTakesBytes)
{
    struct Row
    {
        char const* name;
        bool peer_reads;
    };
    constexpr std::array<Row, 2> rows{{{"a peer that reads a little", true}, {"a peer that reads nothing", false}}};
    for (auto const& row : rows)
    {
        net::io_context context(1);
        net::ip::tcp::acceptor acceptor(context, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
        net::ip::tcp::socket phone(context);
        net::ip::tcp::socket gate_side(context);
        phone.open(net::ip::tcp::v4());
        phone.set_option(net::socket_base::receive_buffer_size(4096));
        phone.connect(acceptor.local_endpoint());
        acceptor.accept(gate_side);
        gate_side.set_option(net::socket_base::send_buffer_size(4096));
        gate_side.non_blocking(true);
        // The write fills what the kernel holds on both sides and waits for the phone.
        std::string const chunk(64 * 1024, 'x');
        for (boost::system::error_code ec; !ec;)
        {
            gate_side.write_some(net::buffer(chunk), ec);
        }
        auto const acknowledged = [&]
        {
            return platform::bytes_acknowledged(gate_side.native_handle()).value_or(0);
        };
        // What the phone's kernel took, once no more is on its way.
        std::uint64_t settled = 0;
        auto const settle = [&]
        {
            return test::wait_until(
                [&]
                {
                    auto const before = std::exchange(settled, acknowledged());
                    return before == settled;
                },
                5s);
        };
        ASSERT_TRUE(settle()) << row.name;

        ConnectionWatch watch;
        ConnectionWatch::Entry entry;
        entry.socket = &gate_side;
        watch.add(entry);
        WatchedConnection watched{watch, entry};
        WriteWait write(watched, gate_side);
        write.waiting();
        auto const start = watch.now();
        watch.check(start);

        if (row.peer_reads)
        {
            // The phone takes what has arrived; the kernel sends more, which the phone acknowledges.
            ASSERT_TRUE(test::wait_until(
                [&]
                {
                    std::array<char, 4096> taken{};
                    boost::system::error_code ignored;
                    if (phone.available(ignored) > 0)
                    {
                        phone.read_some(net::buffer(taken), ignored);
                    }
                    return acknowledged() > settled;
                },
                5s))
                << row.name;
            ASSERT_TRUE(settle()) << row.name;
        }
        watch.check(start + WriteDeadline.count() - 1);
        EXPECT_TRUE(gate_side.is_open()) << row.name << ": cut before its deadline";
        watch.check(start + WriteDeadline.count() + 1);
        EXPECT_EQ(gate_side.is_open(), row.peer_reads) << row.name;
        if (row.peer_reads)
        {
            // Bytes taken renew the deadline once: a phone that then stops is cut a deadline later.
            watch.check(start + 2 * WriteDeadline.count());
            EXPECT_FALSE(gate_side.is_open()) << row.name << ": not cut once it stopped reading";
        }
        watch.remove(entry);
    }
}

} // namespace
} // namespace tillgrove::gate
