#pragma once

// The pairing watch: once a second it asks the gate for pending pairing requests and announces each
// new one (the window comes forward and the page gets "pairing-request").

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace tillgrove::window
{

// One pass over the gate's pending ids, in the gate's order: `announced` forgets ids no longer
// pending and takes the new ones; gives the positions in `pending` to announce now, each id once.
[[nodiscard]] std::vector<std::size_t> take_new_requests(std::set<std::string>& announced,
                                                         std::vector<std::string> const& pending);

} // namespace tillgrove::window
