// The real gate binary on its default port (fixed, so ctest runs this alone with RESOURCE_LOCK port_3110).
#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

TEST(GateStartupDefaultPort, StateWithAByteOrderMarkOrADuplicateKeyReadsAsDefaults)
{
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

} // namespace
} // namespace tillgrove::test
