#include "gate/live_connections.h"

#include "gate/gate_state.h"

namespace tillgrove::gate
{

void register_live_connection(GateState& state, std::string_view phone_id, std::shared_ptr<LiveTask> task)
{
    std::lock_guard lock(state.live_connections.mutex);
    auto& by_phone = state.live_connections.value.by_phone;
    auto it = by_phone.find(phone_id);
    if (it == by_phone.end())
    {
        it = by_phone.emplace(std::string(phone_id), std::vector<std::shared_ptr<LiveTask>>{}).first;
    }
    std::erase_if(it->second, [](auto const& t) { return t->finished(); });
    it->second.push_back(std::move(task));
}

void drop_live_connections(GateState& state, std::optional<std::string_view> phone_id)
{
    std::lock_guard lock(state.live_connections.mutex);
    auto& by_phone = state.live_connections.value.by_phone;
    if (phone_id)
    {
        auto it = by_phone.find(*phone_id);
        if (it == by_phone.end())
        {
            return;
        }
        for (auto const& task : it->second)
        {
            task->abort();
        }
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
    by_phone.clear();
}

} // namespace tillgrove::gate
