#pragma once

// The program's icon (resources/icons/tillgrove.svg and its PNG drawings) built into the program, for
// the icon theme the login items' entries name it from.

#include <cstddef>

namespace tillgrove::platform::linux_forms
{

extern char const AppIcon16Bytes[];
extern std::size_t const AppIcon16Size;
extern char const AppIcon32Bytes[];
extern std::size_t const AppIcon32Size;
extern char const AppIcon48Bytes[];
extern std::size_t const AppIcon48Size;
extern char const AppIcon64Bytes[];
extern std::size_t const AppIcon64Size;
extern char const AppIcon128Bytes[];
extern std::size_t const AppIcon128Size;
extern char const AppIcon256Bytes[];
extern std::size_t const AppIcon256Size;
extern char const AppIconSvgBytes[];
extern std::size_t const AppIconSvgSize;

} // namespace tillgrove::platform::linux_forms
