#pragma once

// The remote-screen page (resources/screen.html), built into the program.

#include <cstddef>

namespace tillgrove::gate
{

extern char const ScreenPageBytes[];
extern std::size_t const ScreenPageSize;

} // namespace tillgrove::gate
