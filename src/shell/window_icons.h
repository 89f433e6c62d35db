#pragma once

// The program's icon (resources/icons/tillgrove.svg) drawn at the sizes window managers and panels
// ask for, as PNG files built into the shell module.

#include <cstddef>

namespace tillgrove::shell
{

extern char const WindowIcon16Bytes[];
extern std::size_t const WindowIcon16Size;
extern char const WindowIcon32Bytes[];
extern std::size_t const WindowIcon32Size;
extern char const WindowIcon48Bytes[];
extern std::size_t const WindowIcon48Size;
extern char const WindowIcon64Bytes[];
extern std::size_t const WindowIcon64Size;
extern char const WindowIcon128Bytes[];
extern std::size_t const WindowIcon128Size;
extern char const WindowIcon256Bytes[];
extern std::size_t const WindowIcon256Size;

} // namespace tillgrove::shell
