/*
 * Checks the per-phone registry of live connection tasks inside a started gate harness. Tasks are
 * registered under a phone id, and a task marked finished is pruned when another task registers
 * under the same phone. Dropping by one phone, or by all phones with std::nullopt, calls each
 * affected task's abort callback once and removes the emptied entries. The map is read under the
 * registry's own mutex.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/live_connections.h"

namespace tillgrove::gate
{
namespace
{

// Pairs a task with a counter that its abort callback increments; the counter is shared with the
// lambda, so the count stays readable from the test.
struct CountedTask
{
    std::shared_ptr<std::atomic<int>> aborts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<LiveTask> task = std::make_shared<LiveTask>([a = aborts] { ++*a; });
};

TEST(GateLiveConnections, DropByPhoneOrAllAndPruneFinishedOnRegister)
{
    test::GateHarness gate;
    gate.start();
    auto& state = gate.state();
    drop_live_connections(state.live_connections, std::nullopt); // empty map: nothing happens

    CountedTask a1, a2, b1;
    register_live_connection(state.live_connections, "aaaa", a1.task);
    register_live_connection(state.live_connections, "aaaa", a2.task);
    register_live_connection(state.live_connections, "bbbb", b1.task);

    a1.task->mark_finished();
    // a1, a2 and a3 all go under "aaaa" and only a1 is finished, so registering a3 leaves 3 - 1 =
    // 2 tasks there.
    CountedTask a3;
    register_live_connection(state.live_connections, "aaaa", a3.task);
    {
        std::lock_guard lock(state.live_connections.mutex);
        EXPECT_EQ(state.live_connections.value.by_phone["aaaa"].size(), 2u) << "the finished task was pruned";
    }

    drop_live_connections(state.live_connections, std::string_view("aaaa"));
    EXPECT_EQ(*a2.aborts, 1);
    EXPECT_EQ(*a3.aborts, 1);
    // b1 is registered under another phone, so a drop aimed at "aaaa" must not reach it.
    EXPECT_EQ(*b1.aborts, 0);
    {
        std::lock_guard lock(state.live_connections.mutex);
        EXPECT_EQ(state.live_connections.value.by_phone.count("aaaa"), 0u);
    }

    // std::nullopt means every phone; only b1 is left, so its counter goes from 0 to 1 and the map
    // ends empty.
    drop_live_connections(state.live_connections, std::nullopt);
    EXPECT_EQ(*b1.aborts, 1);
    std::lock_guard lock(state.live_connections.mutex);
    EXPECT_TRUE(state.live_connections.value.by_phone.empty());
}

} // namespace
} // namespace tillgrove::gate
