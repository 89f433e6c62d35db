/*
 * Keeps, per phone id, the handles of that phone's running bridge tasks, so they can be added,
 * refused or cut. Every registration goes through register_locked, which first prunes that phone's
 * finished handles, so ended tasks linger only until the phone's next registration or a drop.
 * register_phone_bridge and phone_still_admitted also consult the phone store and the pause switch
 * of GateState. When locks are nested they are taken phone, then live, then switches, never in
 * reverse.
 */
#include "gate/live_connections.h"

#include <algorithm>
#include <mutex>

#include "gate/gate_state.h"

namespace tillgrove::gate
{

namespace
{

bool phone_listed(PhoneStore const& store, std::string_view phone_id)
{
    // A linear scan by id; an empty store lists no phone.
    return std::any_of(store.phones.begin(), store.phones.end(), [&](Phone const& p) { return p.id == phone_id; });
}

bool paused(GateState& state)
{
    // Takes the switches lock itself; from register_phone_bridge it runs while the phone and live
    // locks are held, so switches is always the innermost lock.
    std::lock_guard lock(state.switches.mutex);
    return state.switches.value.paused;
}

// Called under the live lock.
void register_locked(LiveConnections& live, std::string_view phone_id, std::shared_ptr<LiveTask> task)
{
    auto& by_phone = live.by_phone;
    auto it = by_phone.find(phone_id);
    if (it == by_phone.end())
    {
        // A phone's first bridge gets an empty list; the std::less<> comparator lets find take the
        // string_view without building a string first.
        it = by_phone.emplace(std::string(phone_id), std::vector<std::shared_ptr<LiveTask>>{}).first;
    }
    // Only this phone's handles are pruned, and only when a new one arrives.
    std::erase_if(it->second, [](auto const& t) { return t->finished(); });
    it->second.push_back(std::move(task));
}

} // namespace

void register_live_connection(Locked<LiveConnections>& live, std::string_view phone_id, std::shared_ptr<LiveTask> task)
{
    std::lock_guard lock(live.mutex);
    register_locked(live.value, phone_id, std::move(task));
}

bool register_phone_bridge(GateState& state, std::string_view phone_id, std::shared_ptr<LiveTask> task)
{
    // A removal drops the phone and then its bridges under the phone lock; a pause sets the switch
    // before it takes the live lock to cut bridges. Either has happened before these checks, or it
    // finds this bridge registered.
    std::lock_guard phone_lock(state.phone_store.mutex);
    if (!phone_listed(state.phone_store.value, phone_id))
    {
        return false;
    }
    std::lock_guard live_lock(state.live_connections.mutex);
    if (paused(state))
    {
        return false;
    }
    register_locked(state.live_connections.value, phone_id, std::move(task));
    return true;
}

bool phone_still_admitted(GateState& state, std::string_view phone_id)
{
    {
        std::lock_guard lock(state.phone_store.mutex);
        if (!phone_listed(state.phone_store.value, phone_id))
        {
            return false;
        }
    }
    // The phone lock is already released here, so the two locks are never held together and each
    // answer reflects its own moment.
    return !paused(state);
}

void drop_live_connections(Locked<LiveConnections>& live, std::optional<std::string_view> phone_id)
{
    std::lock_guard lock(live.mutex);
    auto& by_phone = live.value.by_phone;
    if (phone_id)
    {
        auto it = by_phone.find(*phone_id);
        if (it == by_phone.end())
        {
            return;
        }
        for (auto const& task : it->second)
        {
            // abort runs with the live lock held; a handle made by closing_on only posts its work
            // to the task's executor and returns.
            task->abort();
        }
        // The entry goes whether or not its tasks have ended yet; a later registration for this
        // phone starts a fresh list.
        by_phone.erase(it);
        return;
    }
    for (auto const& [id, tasks] : by_phone)
    {
        for (auto const& task : tasks)
        {
            task->abort();
        }
    }
    // Without an id, every phone's handles are aborted first, then the whole map is emptied under
    // the same lock.
    by_phone.clear();
}

} // namespace tillgrove::gate
