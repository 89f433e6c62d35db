#pragma once

// The system credential store, under the application identifier "com.fennawick.tillgrove.desktop".
// Names used: "platform-token", "tunnel-token", "control-key", "engine-password", "agent-api-key".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tillgrove::platform
{

inline constexpr char const* SecretService = "com.fennawick.tillgrove.desktop";

inline constexpr char const* StoreUnavailable = "This computer's password store is not available.";
inline constexpr char const* StoreSaveFailedPrefix = "Could not save to this computer's password store: ";

// Implementations open the store on every call and cache nothing, so other processes see a change at
// once. Safe to call from any thread.
class SecretStore
{
  public:
    virtual ~SecretStore() = default;

    // The value, or none when the entry is missing and when the store fails: callers can't tell.
    [[nodiscard]] std::optional<std::string> get(std::string_view name)
    {
        auto found = find(name);
        return found ? std::move(*found) : std::nullopt;
    }

    // The value, none when the entry is missing, or StoreUnavailable (ErrorCode::Unavailable) when
    // the store can't be read.
    [[nodiscard]] virtual base::Result<std::optional<std::string>> find(std::string_view name) = 0;

    // Creates or replaces the entry. Fails with StoreUnavailable when the store can't be reached,
    // else with StoreSaveFailedPrefix + the store's own message.
    [[nodiscard]] virtual base::Result<void> set(std::string_view name, std::string_view value) = 0;

    // Deletes the entry; every error is ignored (a missing entry is already what the caller wants).
    virtual void remove(std::string_view name) = 0;
};

// How long one store call may take before the store counts as unavailable (a locked keyring with a
// display would otherwise wait for a password prompt for ever).
inline constexpr std::chrono::seconds SecretStoreTimeout{5};

// The system credential store.
[[nodiscard]] std::unique_ptr<SecretStore> make_system_secret_store();

} // namespace tillgrove::platform
