// The pairing watch: which pending requests a pass announces, and the watch against the real gate
// with curl as the phone.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.h"
#include "e2e/gate_process.h"
#include "support/window_app.h"
#include "window/pairing_watch.h"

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

} // namespace
} // namespace tillgrove::window
