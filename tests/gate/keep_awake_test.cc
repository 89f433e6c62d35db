/*
 * Drives a KeepAwake holder through set_keep_awake against a FakePower whose counters show what
 * the holder's thread did: held is the blocks held now, taken the blocks ever taken, and asked the
 * requests made. on_ac, refuse and silent steer its answers. The tests wait on those counters with
 * eventually, since the thread keeps its own pace.
 */
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "gate/keep_awake.h"
#include "support/fake_power.h"
#include "support/sandbox.h"

namespace tillgrove::gate
{
namespace
{

using namespace std::chrono_literals;

// Renewal timings short enough that many renewals fall within one wait of eventually; tests that
// need another pace build their own.
constexpr KeepAwakeTiming Fast{10ms, 5};

// Polls every 10 ms, 300 times (about 3 s), then checks once more, so a slow thread fails the test
// instead of hanging it.
bool eventually(std::function<bool()> const& condition)
{
    for (int i = 0; i < 300; ++i)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(GateKeepAwake, OnTwiceHoldsOneBlockAndOffWithdrawsIt)
{
    auto power = std::make_shared<test::FakePower>();
    KeepAwake holder(power, Fast);
    set_keep_awake(holder, true);
    set_keep_awake(holder, true);
    EXPECT_TRUE(holder.running());
    ASSERT_TRUE(eventually([&] { return power->held == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(power->held, 1) << "never two threads, and a renewal keeps the one block";
    // taken stays 1: the renewals over 100 ms kept the first block instead of taking another.
    EXPECT_EQ(power->taken, 1);

    // Switching off twice is as harmless as switching on twice; the block goes once the thread
    // withdraws it.
    set_keep_awake(holder, false);
    set_keep_awake(holder, false);
    EXPECT_FALSE(holder.running());
    EXPECT_TRUE(eventually([&] { return power->held == 0; }));
}

TEST(GateKeepAwake, OffThenOnAtOnceEndsWithExactlyOneBlock)
{
    auto power = std::make_shared<test::FakePower>();
    KeepAwake holder(power, KeepAwakeTiming{50ms, 5});
    set_keep_awake(holder, true);
    ASSERT_TRUE(eventually([&] { return power->held == 1; }));
    // Off and on back to back: the old thread may still be ending when the new one takes its
    // block.
    set_keep_awake(holder, false);
    set_keep_awake(holder, true);
    std::this_thread::sleep_for(200ms); // the old thread has ended by now
    EXPECT_EQ(power->held, 1) << "the old thread's withdrawal must not cancel the new thread's block";
}

TEST(GateKeepAwake, FollowsThePowerSourceAtTheNextRenewal)
{
    auto power = std::make_shared<test::FakePower>();
    power->on_ac = false;
    KeepAwake holder(power, Fast);
    set_keep_awake(holder, true);
    // On battery the thread keeps running but takes nothing; a change of source is picked up
    // without another set_keep_awake.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(power->taken, 0) << "no block on battery";
    power->on_ac = true;
    EXPECT_TRUE(eventually([&] { return power->held == 1; }));
    power->on_ac = false;
    EXPECT_TRUE(eventually([&] { return power->held == 0; }));
}

TEST(GateKeepAwake, RefusedRequestLeavesTheThreadRunningAndTryingAgain)
{
    auto power = std::make_shared<test::FakePower>();
    power->refuse = true;
    KeepAwake holder(power, Fast);
    set_keep_awake(holder, true);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(power->held, 0);
    // A refused request doesn't stop the thread; a later renewal asks again and succeeds once
    // refusals stop.
    power->refuse = false;
    EXPECT_TRUE(eventually([&] { return power->held == 1; }));
}

TEST(GateKeepAwake, DestroyingTheHolderStopsItsThread)
{
    auto power = std::make_shared<test::FakePower>();
    {
        KeepAwake holder(power, Fast);
        set_keep_awake(holder, true);
        ASSERT_TRUE(eventually([&] { return power->held == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return power->held == 0; }));
}

TEST(GateKeepAwake, ASilentSystemIsAskedAgainAtEachRenewalAndItsSilenceAndRecoverySaidOnce)
{
    auto power = std::make_shared<test::FakePower>();
    power->silent = true;
    ::testing::internal::CaptureStderr();
    {
        KeepAwake holder(power, Fast);
        set_keep_awake(holder, true);
        // Each renewal asks the silent system again, so asked climbs while nothing is held.
        ASSERT_TRUE(eventually([&] { return power->asked >= 3; })) << "asked " << power->asked;
        power->silent = false;
        ASSERT_TRUE(eventually([&] { return power->held == 1; }));
        // Silent again across an off and on: said again once, and so is the next recovery.
        set_keep_awake(holder, false);
        ASSERT_TRUE(eventually([&] { return power->held == 0; }));
        power->silent = true;
        int const before = power->asked;
        set_keep_awake(holder, true);
        ASSERT_TRUE(eventually([&] { return power->asked >= before + 3; }));
        power->silent = false;
        ASSERT_TRUE(eventually([&] { return power->held == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return power->held == 0; }));
    std::string const silence =
        "Keep-awake: the system's power manager didn't answer; it is asked again at the next renewal.\n";
    std::string const recovery = "Keep-awake: the system's power manager answers again; this computer is kept awake.\n";
    // Four lines for two stretches of silence: each silence and each recovery is said once,
    // however many renewals asked in between.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), silence + recovery + silence + recovery);
}

TEST(GateKeepAwake, SwitchedOffAndOnItAsksASilentSystemAgainAtOnce)
{
    auto power = std::make_shared<test::FakePower>();
    power->silent = true;
    // A renewal far beyond the test: only the switch can bring the next request.
    KeepAwake holder(power, KeepAwakeTiming{1s, 3600});
    set_keep_awake(holder, true);
    ASSERT_TRUE(eventually([&] { return power->asked == 1; }));
    power->silent = false;
    std::this_thread::sleep_for(100ms);
    // Answering again brings no new request by itself; the next one would wait for the far
    // renewal.
    EXPECT_EQ(power->asked, 1);
    set_keep_awake(holder, false);
    // Off and on asks at once, so the block comes well before the next renewal.
    set_keep_awake(holder, true);
    EXPECT_TRUE(eventually([&] { return power->held == 1; })) << "asked " << power->asked;
}

// One layout of supply folders, and whether the rule should call it mains power.
struct SupplyRow
{
    char const* name;
    std::vector<std::array<char const*, 3>> supplies; // folder, type, online (nullptr: no file)
    bool on_ac;
};

TEST(GateKeepAwake, MainsPowerRuleFromThePowerSupplyFolder)
{
    std::vector<SupplyRow> const rows{
        {"no supplies (a desktop)", {}, true},
        {"battery only", {{"BAT0", "Battery", nullptr}}, false},
        {"battery and mains online", {{"BAT0", "Battery", nullptr}, {"AC", "Mains", "1"}}, true},
        {"battery and mains offline", {{"BAT0", "Battery", nullptr}, {"AC", "Mains", "0"}}, false},
        {"only a USB supply", {{"usb", "USB", "1"}}, true},
    };
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        for (auto const& [folder, type, online] : row.supplies)
        {
            std::filesystem::create_directories(sandbox.path(folder));
            sandbox.write(std::string(folder) + "/type", std::string(type) + "\n");
            if (online != nullptr)
            {
                sandbox.write(std::string(folder) + "/online", std::string(online) + "\n");
            }
        }
        // No supplies counts as mains, a battery alone does not, a mains supply follows its online
        // file, and a USB supply that is online counts as mains.
        EXPECT_EQ(platform::on_ac_power_in(sandbox.root()), row.on_ac) << row.name;
    }
    // A folder that doesn't exist is read as mains power too.
    EXPECT_TRUE(platform::on_ac_power_in("/nonexistent/power_supply"));
}

} // namespace
} // namespace tillgrove::gate
