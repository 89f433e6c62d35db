// The real gate binary on its default port, each test in a network namespace of its own.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/own_network.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

TEST(GateStartupDefaultPort, StateWithAByteOrderMarkOrADuplicateKeyReadsAsDefaults)
{
    if (!in_own_network())
    {
        return;
    }
    for (auto const* text : {"\xEF\xBB\xBF{\"gate_port\":1}", "{\"gate_port\":1,\"gate_port\":2}", ""})
    {
        Sandbox sandbox;
        if (*text != '\0')
        {
            sandbox.write("data/state.json", text);
        }
        GateProcess gate(sandbox.path("data"), {{"control-key", "k"}, {"engine-password", "pw"}});
        EXPECT_TRUE(gate.wait_listening(3110, 30s)) << gate.stderr_text();
        gate.stop();
    }
}

// What stands at state.json never holds the gate's start nor swells it: it is named on standard error
// (at start and by the heartbeat's read) and read as the defaults, so the gate answers on its default
// port.
TEST(GateStartupDefaultPort, AStateThatIsNoFileIsNamedAndReadAsDefaults)
{
    if (!in_own_network())
    {
        return;
    }
    for (auto const planted : {Planted::Pipe, Planted::EndlessDevice, Planted::PastTheBound})
    {
        SCOPED_TRACE(refusal_of(planted));
        Sandbox sandbox;
        std::filesystem::create_directories(sandbox.path("data"));
        auto const at = sandbox.path("data/state.json");
        plant(planted, at);
        GateProcess gate(sandbox.path("data"), {{"control-key", "k"}, {"engine-password", "pw"}});
        auto const start = start_within(gate, 3110, 10s);
        EXPECT_TRUE(start.answered) << start.err;
        EXPECT_LT(start.peak_kib, 200 * 1024) << "KiB at the peak";
        EXPECT_GT(start.peak_kib, 0);
        std::istringstream lines(start.err);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count)
        {
            EXPECT_EQ(line, at.string() + refusal_of(planted));
        }
        EXPECT_GE(count, 1);
        gate.stop();
    }
}

} // namespace
} // namespace tillgrove::test
