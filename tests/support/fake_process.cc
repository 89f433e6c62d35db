/*
 * Backs FakeProcessApi. Each start either fails for a program the test listed as missing, or makes
 * a FakeChild that is shared between the api's children list and the FakeChildProcess handed to
 * the caller. The test ends a child by setting its exit field. The handle's try_wait, wait and
 * kill only read or set that shared record, so the test and the code under test see each other's
 * changes.
 */
#include "support/fake_process.h"

#include <algorithm>

namespace tillgrove::test
{

namespace
{

// A handle over the shared record with no process behind it; destroying it leaves the child in the
// api's list.
class FakeChildProcess final : public platform::ChildProcess
{
  public:
    explicit FakeChildProcess(std::shared_ptr<FakeChild> child)
        : child_(std::move(child))
    {
    }

    int pid() const override { return child_->pid; }

    base::Result<std::optional<platform::ExitStatus>> try_wait() override
    {
        // Marks the child reaped only once it has an exit status; until then it answers none.
        if (child_->exit)
        {
            child_->reaped = true;
        }
        return child_->exit;
    }

    base::Result<platform::ExitStatus> wait() override
    {
        if (!child_->exit)
        {
            // Fails instead of blocking, because only the test can set the exit status.
            return base::fail("the fake child would wait for ever");
        }
        child_->reaped = true;
        return *child_->exit;
    }

    void kill() override
    {
        // Kill on a child that has already ended keeps its status and leaves killed false.
        if (!child_->exit)
        {
            child_->killed = true;
            child_->exit = platform::ExitStatus{0, 9};
        }
    }

  private:
    std::shared_ptr<FakeChild> child_;
};

} // namespace

base::Result<std::unique_ptr<platform::ChildProcess>> FakeProcessApi::start(platform::ProcessSpec const& spec)
{
    auto const program = spec.program.string();
    if (std::find(missing_programs.begin(), missing_programs.end(), program) != missing_programs.end())
    {
        ++failed_starts;
        return base::fail(base::ErrorCode::NotFound, "No such file or directory");
    }
    auto child = std::make_shared<FakeChild>();
    child->spec = spec;
    // Pids count up from 1000 in start order, so the third child gets 1002. Failed starts are
    // never added, so they use up no pid.
    child->pid = 1000 + static_cast<int>(children.size());
    children.push_back(child);
    return std::make_unique<FakeChildProcess>(child);
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessApi::started(std::string const& program) const
{
    std::vector<std::shared_ptr<FakeChild>> out;
    for (auto const& c : children)
    {
        if (c->spec.program.string() == program)
        {
            out.push_back(c);
        }
    }
    return out;
}

std::shared_ptr<FakeChild> FakeProcessApi::running(std::string const& program) const
{
    for (auto const& c : children)
    {
        // Gives the first still-running child in start order.
        if (c->spec.program.string() == program && !c->exit)
        {
            return c;
        }
    }
    return nullptr;
}

} // namespace tillgrove::test
