#pragma once

// The version is project(VERSION) in the top CMakeLists.txt, the one place it is set; the build writes
// it into core/version.h.
#include "core/version.h"

namespace tillgrove::core
{

// The program's version, as the window shows it, the updater compares it and diagnostics report it.
inline constexpr char const* AppVersion = TG_VERSION;
inline constexpr unsigned AppVersionMajor = TG_VERSION_MAJOR;
inline constexpr unsigned AppVersionMinor = TG_VERSION_MINOR;
inline constexpr unsigned AppVersionPatch = TG_VERSION_PATCH;

} // namespace tillgrove::core
