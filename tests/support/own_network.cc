/*
 * Reruns the current test inside a network namespace of its own. It starts the own-network script
 * on this same test binary, with a gtest filter naming just this test. The rerun is marked by an
 * environment variable, so the child runs the test body instead of starting another rerun. The
 * outer process never runs the body; it only judges the child's exit status and output.
 */
#include "support/own_network.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{

namespace
{

constexpr char const* InOwnNetwork = "TG_IN_OWN_NETWORK";

} // namespace

bool in_own_network()
{
    // Set only in the rerun child, where the caller goes on with the test.
    if (std::getenv(InOwnNetwork) != nullptr)
    {
        return true;
    }
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string const name = std::string(test->test_suite_name()) + "." + test->name();
    Sandbox files;
    ChildProcess::Options options;
    options.argv = {"bash",
                    std::string(TG_SOURCE_DIR) + "/scripts/own-network.sh",
                    std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=" + name};
    options.env = {{InOwnNetwork, "1"}};
    // Standard output and error go to a file in a sandbox that lives until this function returns,
    // so failures can quote them.
    options.output = files.path("output");
    auto child = ChildProcess::start(options);
    if (!child)
    {
        ADD_FAILURE() << child.error().message;
        return false;
    }
    // Below ctest's limit for the test, so the child's output is still shown when it hangs.
    bool const ended = wait_until([&] { return !child->running(); }, std::chrono::seconds(270));
    // stop also ends a child that outlasted the wait, and its status feeds the checks below.
    int const status = child->stop();
    auto const output = files.read("output");
    bool const passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ended) << name << " did not end in its own network:\n" << output;
    EXPECT_TRUE(passed) << name << " failed in its own network:\n" << output;
    // A filter that matched nothing would pass too.
    EXPECT_TRUE(!passed || output.find("[  PASSED  ] 1 test.") != std::string::npos)
        << name << " did not run in its own network:\n"
        << output;
    // False even when the child passed, so the outer caller returns without running the body.
    return false;
}

} // namespace tillgrove::test
