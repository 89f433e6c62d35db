#pragma once

// The supervisor role: one thread that passes over the plan every 2 s, consumes the request files,
// stops unwanted children, reaps ended ones, starts due services with back-off and writes the status.
//
// Each label has a slot. A slot is idle (no process) or running. A running slot's child that ends is
// reaped on the next pass: a run of 300 s or more resets the failure count and the service starts
// again 1 s later; a shorter run, like a failed start, counts a failure and waits 2^failures s,
// at most 60 s. A restart request stops the child, resets the count and makes the slot due at once.
// A stop request or an empty plan stops every child, writes {updated 0, running {}} and ends the
// role with 0; so do, without writing anything, a data folder that is gone and a lock that is no longer
// the file at its name (the data folder moved away and made again, the lock file removed), where another
// supervisor may run now. Only a clear answer ends it: a look at the lock that fails (an I/O error of a
// network home) is taken again at the next pass, and the pass goes on meanwhile.
//
// A start that fails with a reason (a log refused, a program that can't run) puts the reason in the
// status under `reasons` for as long as the slot waits, and on standard error once each time it
// changes, as "Couldn't start <service>: <reason>". Standard error also gets why the supervisor ends,
// as "The supervisor stopped: <why>", and a look at the lock that fails, once until one succeeds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/data_dir.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "services/commands.h"
#include "services/supervisor_files.h"

namespace tillgrove::services
{

inline constexpr std::chrono::seconds PassInterval{2};
inline constexpr std::chrono::seconds LongRun{300};
inline constexpr std::chrono::seconds MaxBackoff{60};

// 2^failures seconds, at most 60 s (also for any count of 64 or more).
[[nodiscard]] std::chrono::seconds backoff_delay(std::uint32_t failures);

struct ChildSlot
{
    std::unique_ptr<platform::ChildProcess> process;
    std::chrono::steady_clock::time_point started_at{};
    std::chrono::steady_clock::time_point next_start{};
    std::uint32_t failures = 0;
    // Why its last start failed, in the system's words; empty after one that succeeded or failed
    // without a reason (a service with no command).
    std::string reason;
};

class Supervisor
{
  public:
    // The references must outlive the supervisor. Children are started through `processes` in
    // their own process group and end when the supervisor's thread ends.
    Supervisor(core::DataDir data, platform::ProcessApi& processes, core::Clock& clock, platform::SecretStore& secrets);

    // One pass; the exit code when the supervisor is to end.
    [[nodiscard]] std::optional<int> run_pass();

    // Passes until one ends the supervisor; gives its exit code (0).
    [[nodiscard]] int run();

    // Keeps the lock taken at supervisor/supervisor.lock for the supervisor's life; each pass then checks
    // that the lock is still the file at that name.
    void keep_lock(platform::FileLock lock);

    // Whether the lock is still the file at its name, as FileLock::held_at answers it.
    using LockLook = std::function<base::Result<bool>()>;
    // Tests: each pass looks at the lock with `look` instead.
    void look_at_lock_with(LockLook look) { look_at_lock_ = std::move(look); }

    [[nodiscard]] std::map<std::string, ChildSlot> const& slots() const { return slots_; }

  private:
    std::optional<Command> command_for(ServiceSpec const& spec);
    void start(ChildSlot& slot, ServiceSpec const& spec, std::chrono::steady_clock::time_point now);
    void stop_child(ChildSlot& slot);
    // The steps of a pass, in their order.
    void stop_all();
    void restart_requested(std::vector<SupervisorRequest> const& requests);
    void drop_unplanned(Plan const& plan);
    void tend(ChildSlot& slot, ServiceSpec const& spec, std::chrono::steady_clock::time_point now);
    void write_status();

    core::DataDir data_;
    std::filesystem::path folder_;
    platform::ProcessApi& processes_;
    core::Clock& clock_;
    platform::SecretStore& secrets_;
    std::map<std::string, ChildSlot> slots_;
    std::optional<platform::FileLock> lock_;
    LockLook look_at_lock_;
    // The last look at the lock failed and said so: the next failure is not said again.
    bool lock_look_failed_ = false;
};

// The role: one for a data folder that isn't there ends at once with 0 and makes nothing (no
// supervisor folder, lock or status); a second supervisor on the same data folder ends at once with 0 (each
// says why on standard error, as every end of the supervisor does); one that can't
// open the lock (supervisor/supervisor.lock) ends with 1 after "The supervisor stopped: its lock can't be opened:
// <system text>" on standard error; otherwise records its process id in the lock file and runs passes until a stop
// request or an empty plan. Gives the exit code.
[[nodiscard]] int supervisor_main(core::DataDir const& data,
                                  platform::ProcessApi& processes,
                                  core::Clock& clock,
                                  platform::SecretStore& secrets);

} // namespace tillgrove::services
