#include "window/pairing_watch.h"

namespace tillgrove::window
{

std::vector<std::size_t> take_new_requests(std::set<std::string>& announced, std::vector<std::string> const& pending)
{
    std::set<std::string> const still(pending.begin(), pending.end());
    std::erase_if(announced, [&](std::string const& id) { return !still.contains(id); });
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < pending.size(); ++i)
    {
        if (announced.insert(pending[i]).second)
        {
            fresh.push_back(i);
        }
    }
    return fresh;
}

} // namespace tillgrove::window
