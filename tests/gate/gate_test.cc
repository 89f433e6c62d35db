/*
 * Checks gate start-up from a test harness: one start with a port-zero gate.json and a
 * phones.json, whose loaded state is compared field by field, then each early failure and the
 * message it returns. The failure cases call start_gate directly so the returned error can be
 * inspected.
 */
#include <gtest/gtest.h>

#include "gate/gate.h"
#include "gate/gate_harness.h"

namespace tillgrove::gate
{
namespace
{

TEST(GateStart, DefaultEnginePortAndTheFixedRecordFields)
{
    test::GateHarness gate(R"({"gate_port":0})");
    // Phone "a" carries last_seen 5 and "b" has none, so saved_seen ends up with the single entry
    // {"a": 5}.
    gate.sandbox().write("phones.json",
                         R"([{"id":"a","name":"A","key_sha256":"k","added_at":1,"last_seen":5},)"
                         R"({"id":"b","name":"B","key_sha256":"k","added_at":1}])");
    gate.start();
    auto& state = gate.state();
    EXPECT_EQ(state.engine_url, "http://127.0.0.1:3101");
    EXPECT_EQ(state.engine_session.base_url, "http://127.0.0.1:3101");
    // The control key is expected as 64 'c' characters, the value the harness is expected to hold
    // in its store.
    EXPECT_EQ(state.control_key, std::string(64, 'c'));
    EXPECT_EQ(state.pair_wait, std::chrono::seconds(120));
    EXPECT_EQ(state.vnc_port, 5900);
    EXPECT_EQ(state.novnc_dir, gate.sandbox().root() / "engine" / "node_modules" / "@novnc" / "novnc");
    EXPECT_EQ(state.phone_store.value.phones.size(), 2u);
    EXPECT_EQ(state.phone_store.value.saved_seen.size(), 1u) << "seeded from the stored last_seen values";
    EXPECT_EQ(state.phone_store.value.saved_seen.at("a"), 5u);
    // Phone "b" was stored without last_seen, so its listed entry ends with std::nullopt.
    EXPECT_EQ(list_phones(state.phone_store).at(1), (PhoneInfo{"b", "B", 1, std::nullopt}));
}

TEST(GateStart, EachFailingStepGivesItsSentence)
{
    {
        test::GateHarness gate;
        // With every entry gone, the control key is the first thing found missing, so the control
        // key is checked before the engine account.
        gate.store().entries.clear();
        boost::asio::io_context ioc;
        auto started = start_gate(ioc, core::DataDir{gate.sandbox().root()}, gate.store(), gate.power());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "There is no control key yet.");
    }
    {
        test::GateHarness gate;
        // Only the engine password is removed, so the control-key check passes and start-up stops
        // at the engine account.
        gate.store().entries.erase("engine-password");
        boost::asio::io_context ioc;
        auto started = start_gate(ioc, core::DataDir{gate.sandbox().root()}, gate.store(), gate.power());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "There is no engine account yet.");
    }
    {
        // A taken port ends start-up before gate.json is read: no keep-awake thread starts.
        test::GateHarness first;
        first.start();
        // The second harness's gate.json names the port the first gate already listens on.
        test::GateHarness second(R"({"gate_port":)" + std::to_string(first.port()) + "}");
        boost::asio::io_context ioc;
        auto started = start_gate(ioc, core::DataDir{second.sandbox().root()}, second.store(), second.power());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message,
                  "Port " + std::to_string(first.port()) + " is taken: Address already in use");
        // The pause gives a keep-awake thread that had started time to take its hold, so a count
        // of zero shows that none started.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(second.power()->taken, 0);
    }
}

} // namespace
} // namespace tillgrove::gate
