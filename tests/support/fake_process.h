#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/process.h"

namespace tillgrove::test
{

// A clock that moves only when told to, or when someone sleeps on it.
class FakeClock final : public core::Clock
{
  public:
    std::chrono::steady_clock::time_point now() override { return steady_; }
    std::chrono::system_clock::time_point wall_now() override { return wall_; }
    void sleep_for(std::chrono::steady_clock::duration d) override { advance(d); }

    void advance(std::chrono::steady_clock::duration d)
    {
        steady_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

  private:
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
};

// What the test sees of one started child.
struct FakeChild
{
    platform::ProcessSpec spec;
    int pid = 0;
    bool killed = false;
    bool reaped = false;
    std::optional<platform::ExitStatus> exit; // set when it has ended
};

// Records every start; children run until the test ends them (or the supervisor kills them).
class FakeProcessApi final : public platform::ProcessApi
{
  public:
    base::Result<std::unique_ptr<platform::ChildProcess>> start(platform::ProcessSpec const& spec) override;

    // Starts of these programs fail with "No such file or directory".
    std::vector<std::string> missing_programs;
    std::vector<std::shared_ptr<FakeChild>> children;
    int failed_starts = 0;

    // The children of one program, in start order.
    std::vector<std::shared_ptr<FakeChild>> started(std::string const& program) const;
    // The child of `program` that is still running, if any.
    std::shared_ptr<FakeChild> running(std::string const& program) const;
};

} // namespace tillgrove::test
