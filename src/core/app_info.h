#pragma once

namespace tillgrove::core
{

// The program's version, as the window shows it, the updater compares it and diagnostics report it.
inline constexpr char const* AppVersion = "0.2.0";

} // namespace tillgrove::core
