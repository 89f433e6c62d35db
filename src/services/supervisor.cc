#include "services/supervisor.h"

#include <algorithm>
#include <cstdio>

#include "core/data_dir.h"
#include "core/state.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "services/agent.h"

namespace tillgrove::services
{

namespace
{

// Says why the supervisor ends; gives its exit code.
int ending(char const* why)
{
    std::fprintf(stderr, "The supervisor stopped: %s\n", why);
    std::fflush(stderr);
    return 0;
}

} // namespace

std::chrono::seconds backoff_delay(std::uint32_t failures)
{
    // Past 2^5 the cap applies; the shift is never taken that far.
    if (failures < 6)
    {
        return std::chrono::seconds(std::int64_t{1} << failures);
    }
    return MaxBackoff;
}

Supervisor::Supervisor(core::DataDir data,
                       platform::ProcessApi& processes,
                       core::Clock& clock,
                       platform::SecretStore& secrets)
    : data_(std::move(data))
    , folder_(supervisor_folder(data_))
    , processes_(processes)
    , clock_(clock)
    , secrets_(secrets)
{
}

std::optional<Command> Supervisor::command_for(ServiceSpec const& spec)
{
    if (spec.service == "gate")
    {
        return gate_command(spec, data_);
    }
    if (spec.service == "connector")
    {
        return connector_command(data_, secrets_);
    }
    if (spec.service == "engine")
    {
        auto const state = core::load_state(data_.root / core::StateFile);
        auto const profile = platform::profile_folder();
        auto const agent = agent_path(profile.value_or(std::filesystem::path()), data_.windows);
        return engine_command(data_, state, agent, secrets_);
    }
    return std::nullopt;
}

void Supervisor::start(ChildSlot& slot, ServiceSpec const& spec, std::chrono::steady_clock::time_point now)
{
    auto failed = [&]
    {
        ++slot.failures;
        slot.next_start = now + backoff_delay(slot.failures);
    };
    auto command = command_for(spec);
    if (!command)
    {
        failed();
        slot.reason.clear();
        return;
    }
    if (spec.log.has_parent_path())
    {
        // A folder that can't be made shows as a log that can't be opened just below.
        (void)platform::create_private_dirs(spec.log.parent_path());
    }
    platform::ProcessSpec process;
    process.program = command->program;
    process.args = command->args;
    process.env = command->env;
    process.in = platform::Stdio::null();
    process.out = platform::Stdio::append(spec.log);
    process.err = platform::Stdio::append(spec.log);
    process.own_group = true;
    process.die_with_parent = true;
    auto child = processes_.start(process);
    if (!child)
    {
        failed();
        if (child.error().message != slot.reason)
        {
            slot.reason = child.error().message;
            std::fprintf(stderr, "Couldn't start %s: %s\n", spec.service.c_str(), slot.reason.c_str());
            std::fflush(stderr);
        }
        return;
    }
    slot.process = std::move(*child);
    slot.started_at = now;
    slot.reason.clear();
}

void Supervisor::stop_child(ChildSlot& slot)
{
    if (!slot.process)
    {
        return;
    }
    auto process = std::move(slot.process);
    process->kill();
    // A child that can't be waited for has nothing more to give; it is dropped either way.
    (void)process->wait();
}

void Supervisor::stop_all()
{
    for (auto& [label, slot] : slots_)
    {
        stop_child(slot);
    }
    slots_.clear();
}

void Supervisor::restart_requested(std::vector<SupervisorRequest> const& requests)
{
    for (auto const& request : requests)
    {
        if (request.kind != SupervisorRequest::Kind::Restart)
        {
            continue;
        }
        auto it = slots_.find(request.label);
        if (it == slots_.end())
        {
            continue;
        }
        stop_child(it->second);
        it->second.failures = 0;
        it->second.next_start = clock_.now();
    }
}

void Supervisor::drop_unplanned(Plan const& plan)
{
    for (auto it = slots_.begin(); it != slots_.end();)
    {
        if (plan.services.contains(it->first))
        {
            ++it;
            continue;
        }
        stop_child(it->second);
        it = slots_.erase(it);
    }
}

// Reaps a child that ended, setting when it may start again, and starts one that is due.
void Supervisor::tend(ChildSlot& slot, ServiceSpec const& spec, std::chrono::steady_clock::time_point now)
{
    if (slot.process)
    {
        auto state = slot.process->try_wait();
        if (state && !*state)
        {
            return;
        }
        // Ended, or its state can't be read: counted as ended either way.
        auto const reading = clock_.now();
        std::optional<std::chrono::seconds> uptime;
        if (reading >= slot.started_at)
        {
            uptime = std::chrono::duration_cast<std::chrono::seconds>(reading - slot.started_at);
        }
        std::chrono::seconds delay{1};
        if (uptime && *uptime >= LongRun)
        {
            slot.failures = 0;
        }
        else
        {
            ++slot.failures;
            delay = backoff_delay(slot.failures);
        }
        slot.next_start = now + delay;
        slot.process.reset();
    }
    if (now >= slot.next_start)
    {
        start(slot, spec, now);
    }
}

void Supervisor::write_status()
{
    Status status;
    status.updated = core::unix_seconds(clock_.wall_now()).value_or(0);
    for (auto const& [label, slot] : slots_)
    {
        status.running[label] = slot.process != nullptr;
        if (!slot.reason.empty())
        {
            status.reasons[label] = slot.reason;
        }
    }
    // Readers see the status age and count the supervisor as gone after 10 s; nothing else to do.
    (void)write_supervisor_status(folder_, status);
}

void Supervisor::keep_lock(platform::FileLock lock)
{
    lock_ = std::move(lock);
    look_at_lock_ = [this]
    {
        return lock_->held_at(folder_ / core::SupervisorLockFile);
    };
}

std::optional<int> Supervisor::run_pass()
{
    std::error_code ec;
    if (!std::filesystem::exists(data_.root, ec) && !ec)
    {
        // The data folder was deleted (an uninstall): nothing is planned and nothing is left to
        // write, and writing the status would only make the folder again.
        stop_all();
        return ending("the data folder is gone.");
    }
    if (look_at_lock_)
    {
        auto const held = look_at_lock_();
        if (held && !*held)
        {
            // The folder at this name is another one now (moved away and made again) or its lock was
            // removed: a second supervisor may tend it already, so this one neither tends nor writes it.
            stop_all();
            return ending("its lock is no longer the file at its name.");
        }
        if (!held && !lock_look_failed_)
        {
            // A blip tells nothing of another supervisor: this one goes on and looks again next pass.
            std::fprintf(stderr, "The supervisor couldn't look at its lock: %s\n", held.error().message.c_str());
            std::fflush(stderr);
        }
        lock_look_failed_ = !held;
    }
    auto const plan = read_plan(folder_);
    auto const requests = read_supervisor_requests(folder_);

    bool const stop =
        plan.services.empty() || std::ranges::any_of(requests,
                                                     [](SupervisorRequest const& request)
                                                     { return request.kind == SupervisorRequest::Kind::Stop; });
    if (stop)
    {
        stop_all();
        // Nobody is left to tell about a failed write.
        (void)write_supervisor_status(folder_, Status{});
        return ending(plan.services.empty() ? "no service is planned." : "a stop was asked for.");
    }

    restart_requested(requests);
    drop_unplanned(plan);
    auto const now = clock_.now();
    for (auto const& [label, spec] : plan.services)
    {
        auto [it, created] = slots_.try_emplace(label);
        if (created)
        {
            it->second.next_start = now;
        }
        tend(it->second, spec, now);
    }
    write_status();
    return std::nullopt;
}

int Supervisor::run()
{
    for (;;)
    {
        if (auto code = run_pass())
        {
            return *code;
        }
        clock_.sleep_for(PassInterval);
    }
}

int supervisor_main(core::DataDir const& data,
                    platform::ProcessApi& processes,
                    core::Clock& clock,
                    platform::SecretStore& secrets)
{
    auto const folder = supervisor_folder(data);
    // A data folder that isn't there (deleted by an uninstall that started this one, or named by a
    // login item left behind) is never made again: nothing is planned in it, and the supervisor ends
    // before it makes anything.
    auto made = platform::create_private_dir(folder);
    if (!made && made.error().code == base::ErrorCode::NotFound)
    {
        return ending("the data folder is gone.");
    }
    // One supervisor per data folder: a second one would start every service twice. One that can't
    // open the lock can't know whether another runs, so it doesn't run either.
    auto held = made.and_then([&] { return platform::FileLock::try_acquire(folder / core::SupervisorLockFile); });
    if (!held)
    {
        std::fprintf(stderr, "The supervisor stopped: its lock can't be opened: %s\n", held.error().message.c_str());
        return 1;
    }
    if (!*held)
    {
        return ending("another supervisor runs for this data folder.");
    }
    // Lets a removal end a supervisor that missed its stop request; it runs without it otherwise.
    (void)(*held)->record_holder();
    Supervisor supervisor(data, processes, clock, secrets);
    supervisor.keep_lock(std::move(**held));
    return supervisor.run();
}

} // namespace tillgrove::services
