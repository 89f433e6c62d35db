#pragma once

#include <string>

namespace tillgrove::platform
{

// The machine's hardware name as the kernel reports it ("x86_64", "aarch64"), or "" when unknown.
[[nodiscard]] std::string machine_hardware_name();

// The running kernel's release as the kernel reports it ("6.1.0-18-amd64"), or "" when unknown.
[[nodiscard]] std::string kernel_release();

// This computer's host name, or "" when the system gives none.
[[nodiscard]] std::string host_name();

} // namespace tillgrove::platform
