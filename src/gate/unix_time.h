#pragma once

#include <chrono>
#include <cstdint>

namespace tillgrove::gate
{

// Whole seconds since 1970 from the system clock; 0 when the clock reads earlier than that.
inline std::uint64_t unix_now()
{
    auto const s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace tillgrove::gate
