#pragma once

// Keep-awake: while on, one thread holds a request that the system stays awake, renewed about once a
// minute and only while on mains power. A request the system didn't answer (logind or its bus silent)
// is asked again at the next renewal, and at once by the thread a switch off and on starts; the first
// silence and the recovery after it are said once each on standard error.
//
// Holder states: off (no stop_flag) -> running (flag present, not set) -> off again, the old thread
// stopping (flag set and no longer held; the thread wakes at once, withdraws its own request and
// ends). A new thread may start while an old one stops: each thread owns its own request.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/power.h"

namespace tillgrove::gate
{

// The stop request a holder shares with its thread: set once, it wakes the thread at once, so the
// thread sleeps through a whole renewal period instead of waking every tick to look.
class StopFlag
{
  public:
    void set();
    [[nodiscard]] bool is_set() const;
    // Waits until the flag is set or the time is up; true when it is set.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

struct KeepAwakeTiming
{
    std::chrono::milliseconds tick{1000};
    int ticks_per_renewal = 60;
};

// What the holder's threads have said about the system's silence, so that a silence that lasts
// across renewals and switches is said once, and so is its end.
class SilenceNote
{
  public:
    // After each request: says the first silence, and the first answer after one.
    void after(bool silent, bool held);

  private:
    std::mutex mutex_;
    bool said_silent_ = false;
};

// The keep_awake_holder of GateState. Destroying it stops its thread.
class KeepAwake
{
  public:
    explicit KeepAwake(std::shared_ptr<platform::PowerApi> power, KeepAwakeTiming timing = {});
    ~KeepAwake();
    KeepAwake(KeepAwake const&) = delete;
    KeepAwake& operator=(KeepAwake const&) = delete;
    KeepAwake(KeepAwake&&) = delete;
    KeepAwake& operator=(KeepAwake&&) = delete;

    // True while the holder has a thread (a stop_flag).
    [[nodiscard]] bool running() const { return stop_flag_ != nullptr; }

  private:
    friend void set_keep_awake(KeepAwake& holder, bool on);

    std::shared_ptr<platform::PowerApi> power_;
    KeepAwakeTiming timing_;
    std::shared_ptr<StopFlag> stop_flag_;
    std::shared_ptr<SilenceNote> silence_ = std::make_shared<SilenceNote>();
};

// On: starts the thread unless one runs. Off: tells the running thread to stop. The caller holds the
// keep_awake_holder lock (or owns the holder alone, at start-up).
void set_keep_awake(KeepAwake& holder, bool on);

// The thread body: until the flag is set, hold a sleep block while on mains power (renewed every
// ticks_per_renewal ticks, a wait the flag cuts short); then withdraw and end.
void keep_awake_loop(std::shared_ptr<StopFlag> const& stop_flag,
                     std::shared_ptr<platform::PowerApi> const& power,
                     KeepAwakeTiming timing,
                     std::shared_ptr<SilenceNote> const& silence);

} // namespace tillgrove::gate
