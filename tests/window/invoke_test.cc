// Window commands run by tg-invoke: a real App in its own process, built from the environment the
// way the window role builds it.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;

// Runs tg-invoke with `words` over the data folder and gives its output lines.
std::vector<std::string> invoke(test::Sandbox const& data,
                                std::vector<std::string> words,
                                std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
{
    words.insert(words.begin(), TG_INVOKE);
    env.emplace_back("TILLGROVE_DATA_DIR", data.root().string());
    test::ChildProcess::Options options;
    options.argv = words;
    options.env = env;
    options.pipe_stdout = true;
    auto child = test::ChildProcess::start(options);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    std::vector<std::string> lines;
    if (!child)
    {
        return lines;
    }
    while (auto line = child->read_line(60s))
    {
        lines.push_back(*line);
    }
    EXPECT_TRUE(test::wait_until([&] { return !child->running(); }, 30s));
    EXPECT_EQ(child->stop(), 0);
    return lines;
}

TEST(Invoke, AnswersTheOsAndRefusesUnknownNames)
{
    test::Sandbox data;
    EXPECT_EQ(invoke(data, {"State_get", "--", "system_os", "--", "signed_out "}),
              (std::vector<std::string>{
                  "error Command State_get not found", "ok \"linux\"", "error Command signed_out  not found"}));
}

} // namespace
} // namespace tillgrove::window
