#pragma once

// The long-lived upgraded connections of each phone (engine WebSocket bridges, the screen bridge), so
// pausing the gate or removing a phone can cut them.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "gate/locked.h"

namespace tillgrove::gate
{

struct GateState;

// A handle on one running bridge task. Thread-safe.
class LiveTask
{
  public:
    // `abort` must be safe to call from any thread, more than once and after the task has ended.
    explicit LiveTask(std::function<void()> abort)
        : abort_(std::move(abort))
    {
    }

    // A handle on a task whose sockets belong to `executor`: its abort runs `owner->abort()` there, if
    // the owner still lives.
    template <class Owner>
    [[nodiscard]] static std::shared_ptr<LiveTask> closing_on(boost::asio::any_io_executor executor,
                                                              std::weak_ptr<Owner> owner)
    {
        return std::make_shared<LiveTask>(
            [executor = std::move(executor), owner = std::move(owner)]
            {
                boost::asio::post(executor,
                                  [owner]
                                  {
                                      if (auto alive = owner.lock())
                                      {
                                          alive->abort();
                                      }
                                  });
            });
    }

    // Makes the task end at its next wait, closing its connections (without a WebSocket close).
    void abort() { abort_(); }
    [[nodiscard]] bool finished() const { return finished_.load(); }
    // Called by the task itself when it ends.
    void mark_finished() { finished_.store(true); }

  private:
    std::function<void()> abort_;
    std::atomic<bool> finished_{false};
};

// The live_connections of GateState: phone id -> handles of that phone's bridge tasks.
struct LiveConnections
{
    std::map<std::string, std::vector<std::shared_ptr<LiveTask>>, std::less<>> by_phone;
};

// Prunes the phone's finished tasks, then adds this one. Takes the live lock itself.
void register_live_connection(Locked<LiveConnections>& live, std::string_view phone_id, std::shared_ptr<LiveTask> task);

// The same for a phone's new bridge, unless the phone is no longer listed or the gate is paused: then
// nothing is registered and the answer is false. Checked under the phone lock and the live lock, the
// ones a removal and a pause take before they cut bridges, so a bridge either is refused here or is
// registered in time to be cut. Takes the phone, live and switches locks itself, in that order.
[[nodiscard]] bool register_phone_bridge(GateState& state, std::string_view phone_id, std::shared_ptr<LiveTask> task);

// The phone is still listed and the gate not paused; takes the phone and switches locks itself.
[[nodiscard]] bool phone_still_admitted(GateState& state, std::string_view phone_id);

// Aborts the phone's tasks and forgets its entry; without an id, every phone's. Takes the live lock
// itself; a caller may hold the phone lock (phone before live, never the reverse).
void drop_live_connections(Locked<LiveConnections>& live, std::optional<std::string_view> phone_id);

} // namespace tillgrove::gate
