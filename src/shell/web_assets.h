#pragma once

// The web interface's files as built into the program (generated at build time from its dist/).

#include "shell/assets.h"

namespace tillgrove::shell
{

[[nodiscard]] AssetTable web_assets();

} // namespace tillgrove::shell
