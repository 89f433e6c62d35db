#pragma once

#include <chrono>
#include <memory>

#include "core/secret_store.h"

namespace tillgrove::platform
{

// How long one store call may take before the store counts as unavailable (a locked keyring with a
// display would otherwise wait for a password prompt for ever).
inline constexpr std::chrono::seconds SecretStoreTimeout{5};

// The system credential store.
[[nodiscard]] std::unique_ptr<core::SecretStore> make_system_secret_store();

} // namespace tillgrove::platform
