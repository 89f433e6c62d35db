// The pairing watch: which pending requests a pass announces, the watch against the real gate with
// curl as the phone, and when it reads the control key from the real keyring.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "e2e/gate_process.h"
#include "support/own_network.h"
#include "support/platform_stand_in.h"
#include "support/prefixed_secret_store.h"
#include "support/window_app.h"
#include "window/pairing_watch.h"
#include "window/state_access.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PairingWatch, EachPendingRequestIsAnnouncedOnceWhileItStaysPending)
{
    struct Pass
    {
        char const* name;
        std::vector<std::string> pending;
        std::vector<std::size_t> announced_now;
    };
    std::vector<Pass> const passes = {
        {"nothing pending", {}, {}},
        {"two phones in the same second, in the gate's order", {"b", "a"}, {0, 1}},
        {"the same requests again", {"b", "a"}, {}},
        {"one answered, a new one behind it", {"a", "c"}, {1}},
        {"a gate that restarted holds none", {}, {}},
        {"an id seen before but gone since is new again", {"a"}, {0}},
        {"an id listed twice is announced once", {"d", "d"}, {0}},
    };
    std::set<std::string> announced;
    for (auto const& pass : passes)
    {
        EXPECT_EQ(take_new_requests(announced, pass.pending), pass.announced_now) << pass.name;
        EXPECT_EQ(announced, std::set<std::string>(pass.pending.begin(), pass.pending.end())) << pass.name;
    }
}

class PairingWatchGate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(gate_.start()) << gate_.process().stderr_text();
        w_.secrets->entries["control-key"] = Key;
        w_.app.state.gate_port = gate_.port();
        core::spawn_reported(w_.io, watch_pairing_requests(w_.app), "pairing watch");
        runner_ = std::thread([this] { w_.io.run(); });
    }

    void TearDown() override
    {
        w_.io.stop();
        if (runner_.joinable())
        {
            runner_.join();
        }
    }

    // A phone named `name` asking to pair with a fresh code; the future ends when the gate answers it.
    std::future<test::CurlReply> phone_asks(std::string const& name)
    {
        auto const code = json::parse(gate_.control("POST", "code").body)["code"].get<std::string>();
        return gate_.ask_to_pair(code, name);
    }

    std::vector<json> announced(std::size_t at_least)
    {
        std::vector<json> out;
        for (int i = 0; i < 400; ++i)
        {
            out.clear();
            for (auto const& [name, payload] : w_.events.events())
            {
                EXPECT_EQ(name, "pairing-request");
                out.push_back(payload);
            }
            if (out.size() >= at_least)
            {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return out;
    }

    static inline std::string const Key = std::string(64, 'e');
    test::ControlledGate gate_{Key};
    test::WindowApp w_;
    std::thread runner_;
};

TEST_F(PairingWatchGate, ARequestBringsTheWindowForwardOnceWhileItIsPending)
{
    auto first = phone_asks("Pixel");
    auto seen = announced(1);
    ASSERT_EQ(seen.size(), 1u);
    auto const status = json::parse(gate_.control("GET", "status").body);
    ASSERT_EQ(status["pending"].size(), 1u);
    EXPECT_EQ(seen[0], status["pending"][0]);
    EXPECT_EQ(seen[0]["name"], "Pixel");
    EXPECT_EQ(w_.desktop.calls(), (std::vector<std::string>{"show_main", "request_attention"}));

    // Several passes later it is still the one announcement.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(w_.events.events().size(), 1u);

    // Denied, it leaves the gate's list; the next phone is announced on its own.
    gate_.control("POST", "pairing/" + seen[0]["id"].get<std::string>(), R"({"allow":false})");
    first.get();
    auto second = phone_asks("Tablet");
    seen = announced(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["name"], "Tablet");
    EXPECT_NE(seen[1]["id"], seen[0]["id"]);
    EXPECT_EQ(w_.desktop.calls().size(), 4u);
    gate_.control("POST", "pairing/" + seen[1]["id"].get<std::string>(), R"({"allow":false})");
    second.get();
}

// The watch running on its own thread against a recording stand-in for the gate's control API.
class WatchOnStandIn
{
  public:
    // The state names the stand-in's port as the gate's when `port_in_state`; the stand-in listens on
    // `stand_in_port` (0: a free one).
    explicit WatchOnStandIn(bool port_in_state, std::uint16_t stand_in_port = 0)
        : gate_(status_with("0123456789abcdef"), stand_in_port)
    {
        w_.secrets->entries["control-key"] = "k";
        if (port_in_state)
        {
            w_.app.state.gate_port = gate_.port();
        }
        core::spawn_reported(w_.io, watch_pairing_requests(w_.app), "pairing watch");
        runner_ = std::thread([this] { w_.io.run(); });
    }
    ~WatchOnStandIn()
    {
        w_.io.stop();
        runner_.join();
    }
    WatchOnStandIn(WatchOnStandIn const&) = delete;
    WatchOnStandIn& operator=(WatchOnStandIn const&) = delete;

    // The gate's status answer with one pending request of that id.
    static json status_with(std::string const& id)
    {
        json const status = {{"paused", false},
                             {"signed_out", false},
                             {"keep_awake", false},
                             {"phones", json::array()},
                             {"pending", {{{"id", id}, {"name", "Pixel"}, {"requested_at", 1700000000}}}}};
        return {{"rules", {{{"path", "/__tillgrove/control/status"}, {"json", status}}}}};
    }

    // Waits until the stand-in has had `more` requests beyond those so far: a pass asked each.
    void wait_for_passes(std::size_t more)
    {
        auto const until = gate_.requests().size() + more;
        for (int i = 0; i < 2400 && gate_.requests().size() < until; ++i)
        {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_GE(gate_.requests().size(), until);
    }

    std::size_t announced() const { return w_.events.events().size(); }

    void wait_for_announcements(std::size_t count)
    {
        for (int i = 0; i < 2400 && announced() < count; ++i)
        {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_EQ(announced(), count);
    }

    // Gives the state a gate port while the watch runs, under the state's lock.
    void set_gate_port(std::uint16_t port)
    {
        std::promise<void> done;
        std::function<void(core::State&)> change = [port](core::State& state)
        {
            state.gate_port = port;
        };
        boost::asio::co_spawn(w_.io,
                              mutate_state(w_.app, change),
                              [&](std::exception_ptr const&, base::Result<void> const&) { done.set_value(); });
        done.get_future().wait();
    }

    test::PlatformStandIn gate_;

  private:
    test::WindowApp w_;
    std::thread runner_;
};

TEST(PairingWatchGateDown, WhatWasAnnouncedStaysAnnouncedUntilTheGateAnswersAgain)
{
    struct Row
    {
        char const* name;
        json down;
    };
    std::array<Row, 2> const rows{{
        {"refused", {{"rules", {{{"status", 401}, {"json", {{"error", "unauthorized"}}}}}}}},
        {"closing without an answer", {{"rules", {{{"close", true}}}}}},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        WatchOnStandIn watch(true);
        watch.wait_for_announcements(1);

        watch.gate_.set_script(row.down);
        watch.wait_for_passes(2);
        // Back with the same request still pending: it was announced already.
        watch.gate_.set_script(WatchOnStandIn::status_with("0123456789abcdef"));
        watch.wait_for_passes(2);
        EXPECT_EQ(watch.announced(), 1u);

        // A new request behind it is announced: the watch is alive and would have shown a repeat.
        watch.gate_.set_script(WatchOnStandIn::status_with("fedcba9876543210"));
        watch.wait_for_announcements(2);
    }
}

// A watch that put in the gate's default port would ask whatever listens there: the stand-in, in a
// network of its own.
TEST(PairingWatchGateDown, NoGatePortSendsNoControlRequest)
{
    if (!test::in_own_network())
    {
        return;
    }
    constexpr std::uint16_t DefaultGatePort = 3110;
    WatchOnStandIn watch(false, DefaultGatePort);
    ASSERT_EQ(watch.gate_.port(), DefaultGatePort);
    // Several passes without a port.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(watch.gate_.requests().empty());
    EXPECT_EQ(watch.announced(), 0u);

    // Once the address set-up gave one, the same watch asks it.
    watch.set_gate_port(DefaultGatePort);
    watch.wait_for_announcements(1);
}

// The test session's keyring under names of this process's own, counting every read.
class CountingKeyring final : public platform::SecretStore
{
  public:
    CountingKeyring()
        : inner_(platform::make_system_secret_store(), "test-pairing-watch-" + std::to_string(::getpid()) + "-")
    {
        inner_.remove("control-key");
    }
    ~CountingKeyring() override { inner_.remove("control-key"); }
    CountingKeyring(CountingKeyring const&) = delete;
    CountingKeyring& operator=(CountingKeyring const&) = delete;

    base::Result<std::optional<std::string>> find(std::string_view name) override
    {
        ++reads;
        return inner_.find(name);
    }
    base::Result<void> set(std::string_view name, std::string_view value) override { return inner_.set(name, value); }
    void remove(std::string_view name) override { inner_.remove(name); }

    std::atomic<int> reads{0};

  private:
    test::PrefixedSecretStore inner_;
};

// The watch on its own thread, its credentials in the real keyring, asking the gate on `port`.
class KeyringWatch
{
  public:
    explicit KeyringWatch(std::uint16_t port)
        : app_(io_.get_executor(),
               core::DataDir{sandbox_.root()},
               std::make_shared<test::FakePlatform>(),
               std::make_shared<test::FakeServices>(),
               store_,
               events_)
    {
        app_.state.gate_port = port;
    }
    ~KeyringWatch()
    {
        io_.stop();
        if (runner_.joinable())
        {
            runner_.join();
        }
    }
    KeyringWatch(KeyringWatch const&) = delete;
    KeyringWatch& operator=(KeyringWatch const&) = delete;

    void start()
    {
        core::spawn_reported(io_, watch_pairing_requests(app_), "pairing watch");
        runner_ = std::thread([this] { io_.run(); });
    }

    // Waits until the store has been read `count` times in all.
    void wait_for_reads(int count)
    {
        for (int i = 0; i < 2400 && store_->reads.load() < count; ++i)
        {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_GE(store_->reads.load(), count);
    }

    std::shared_ptr<CountingKeyring> const store_ = std::make_shared<CountingKeyring>();
    test::RecordingSink events_;
    App& app() { return app_; }

  private:
    boost::asio::io_context io_;
    test::Sandbox sandbox_;
    App app_;
    std::thread runner_;
};

bool in_test_session()
{
    return std::getenv("TG_IN_TEST_SESSION") != nullptr;
}

// The control key a request to the stand-in carried.
std::string key_sent(json const& request)
{
    for (auto const& header : request["headers"])
    {
        if (header[0] == "x-tillgrove-control")
        {
            return header[1].get<std::string>();
        }
    }
    return {};
}

TEST(PairingWatchKey, TheKeyIsReadOnlyWhenItMayHaveChanged)
{
    if (!in_test_session())
    {
        GTEST_SKIP() << "needs the test session's keyring (scripts/test-session.sh)";
    }
    test::PlatformStandIn gate(WatchOnStandIn::status_with("0123456789abcdef"));
    KeyringWatch watch(gate.port());
    auto& store = *watch.store_;
    auto passes = [&](std::size_t more)
    {
        auto const until = gate.requests().size() + more;
        for (int i = 0; i < 2400 && gate.requests().size() < until; ++i)
        {
            std::this_thread::sleep_for(25ms);
        }
        auto const all = gate.requests();
        EXPECT_GE(all.size(), until);
        return all;
    };

    // No key yet (a keyring still locked at login looks the same): each turn asks the store, and
    // sends nothing.
    watch.start();
    watch.wait_for_reads(2);
    EXPECT_TRUE(gate.requests().empty());

    ASSERT_TRUE(store.set("control-key", "key-1"));
    auto seen = passes(4);
    int const first_reads = store.reads.load();
    seen = passes(3);
    EXPECT_EQ(store.reads.load(), first_reads) << "the key was read again while nothing changed";
    for (auto const& request : seen)
    {
        EXPECT_EQ(key_sent(request), "key-1");
        // One client kept across the turns: every turn on the one connection it keeps.
        EXPECT_EQ(request["peer"], seen[0]["peer"]);
    }

    // The address set-up replaced it: the turn after the change sends the new key.
    ASSERT_TRUE(store.set("control-key", "key-2"));
    ++watch.app().control_key_changes;
    seen = passes(2);
    EXPECT_EQ(key_sent(seen.back()), "key-2");
    EXPECT_EQ(store.reads.load(), first_reads + 1);

    // Another program replaced it and the gate refuses the old one: the turn after the refusal reads
    // the store again.
    ASSERT_TRUE(store.set("control-key", "key-3"));
    passes(2);
    EXPECT_EQ(key_sent(gate.requests().back()), "key-2") << "read again with nothing to tell it changed";
    gate.set_script({{"rules", {{{"status", 401}, {"json", {{"error", "unauthorized"}}}}}}});
    passes(2);
    gate.set_script(WatchOnStandIn::status_with("0123456789abcdef"));
    seen = passes(2);
    EXPECT_EQ(key_sent(seen.back()), "key-3");
    int const settled = store.reads.load();
    passes(3);
    EXPECT_EQ(store.reads.load(), settled);
}

TEST(PairingWatchKey, AKeyReplacedInTheKeyringAnnouncesAWaitingPhoneWithinTwoSeconds)
{
    if (!in_test_session())
    {
        GTEST_SKIP() << "needs the test session's keyring (scripts/test-session.sh)";
    }
    std::string const key = std::string(64, 'a');
    test::ControlledGate gate(key);
    ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
    auto const code = json::parse(gate.control("POST", "code").body)["code"].get<std::string>();
    auto phone = gate.ask_to_pair(code, "Pixel");
    auto const pending = gate.first_pending();
    ASSERT_TRUE(pending);

    // The watch holds a key the gate does not know: every turn is refused.
    KeyringWatch watch(gate.port());
    ASSERT_TRUE(watch.store_->set("control-key", std::string(64, 'b')));
    watch.start();
    watch.wait_for_reads(3);
    EXPECT_TRUE(watch.events_.events().empty());

    auto const replaced = std::chrono::steady_clock::now();
    ASSERT_TRUE(watch.store_->set("control-key", key));
    while (watch.events_.events().empty() && std::chrono::steady_clock::now() - replaced < 2s)
    {
        std::this_thread::sleep_for(10ms);
    }
    auto const events = watch.events_.events();
    ASSERT_EQ(events.size(), 1u) << "nothing announced within two seconds of the new key";
    EXPECT_EQ(events[0].first, "pairing-request");
    EXPECT_EQ(events[0].second, *pending);

    gate.control("POST", "pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":false})");
    phone.get();
}

} // namespace
} // namespace tillgrove::window
