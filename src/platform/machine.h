#pragma once

#include <string>

namespace tillgrove::platform
{

// The machine's hardware name as the kernel reports it ("x86_64", "aarch64"), or "" when unknown.
[[nodiscard]] std::string machine_hardware_name();

} // namespace tillgrove::platform
