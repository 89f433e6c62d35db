#pragma once

#include <cstdint>

#include "core/clock.h"

namespace tillgrove::gate
{

// Whole seconds since 1970 on the clock's wall time; 0 when it reads earlier than that.
[[nodiscard]] inline std::uint64_t unix_now(core::Clock& clock)
{
    return core::unix_seconds(clock.wall_now()).value_or(0);
}

} // namespace tillgrove::gate
