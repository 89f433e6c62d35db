#pragma once

// Taking this computer's set-up apart, at two depths. remove_installation undoes the address set-up:
// the three services and the login item, this computer's address at the platform, the engine's
// account database, the gate's files and the three service credentials. run_uninstall does that, signs
// this computer out at the platform, deletes the remaining credentials and deletes the data folder.
// Neither fails: every step is tried and its outcome becomes a report line (or, for file and
// credential deletions, is ignored).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/data_dir.h"
#include "core/maker_api.h"
#include "core/state.h"
#include "platform/secret_store.h"
#include "services/data_folder_removal.h"
#include "services/service_manager.h"

namespace tillgrove::services
{

struct RemovalContext
{
    core::PlatformApi& platform;
    ServiceManager& services;
    platform::SecretStore& secrets;
    core::DataDir data;
    core::State state; // only computer_id and device_id are read
};

// The wait for the services to stop; tests shorten it.
struct RemovalTiming
{
    std::chrono::milliseconds stop_limit{10'000};
    std::chrono::milliseconds look_every{200};
    // How long a supervisor that missed its stop request is given to end once it is killed.
    std::chrono::milliseconds end_limit{5'000};
};

using Report = std::vector<std::string>;
// Told each report line as soon as its step has ended, on the removal's own thread.
using ReportLine = std::function<void(std::string const& line)>;

// Removes the connector, gate ("helper"), engine and login item (when a service's removal fails, as
// on a disk too full to save the plan, the supervisor is still asked to stop and the services' login
// item removed: ServiceManager::stop_services), then this computer's address when
// there is a platform token and a computer id; waits until none of the three services runs and the
// supervisor has ended (at most the stop limit; past it a supervisor with nothing planned is ended
// with everything it started); deletes engine/auth.db (with the journal files an interrupted engine leaves beside
// it), phones.json and gate.json, and the credentials "tunnel-token", "engine-password" and
// "control-key". A credential store that can't be read is asked nothing more: the line
// CredentialsNotDeletedPrefix with the store's sentence says so in place of its deletions. Its
// credential reads and file deletions block the calling thread. `told` gets each line as it is added.
[[nodiscard]] boost::asio::awaitable<Report>
remove_installation(RemovalContext& context, RemovalTiming timing = {}, ReportLine const& told = {});

// remove_installation, then signs this computer out when there is a platform token and a device id,
// deletes "platform-token" and "agent-api-key" and deletes the data folder (see delete_data_folder).
// The folder is checked (data_folder_refusal) before anything is deleted: a refused folder keeps every
// file, the gate's and the engine's included, and loses only a supervisor folder the removal itself
// made. A store found unreadable once is asked nothing more, as in remove_installation.
[[nodiscard]] boost::asio::awaitable<Report> run_uninstall(RemovalContext& context,
                                                           RemovalTiming timing = {},
                                                           ReportLine const& told = {},
                                                           FolderDeletion deletion = FolderDeletion::Wait);

inline constexpr char const* AddressNotRemovedPrefix = "Couldn't remove this computer's address: ";
inline constexpr char const* SignOutFailedPrefix = "Couldn't sign this computer out: ";
inline constexpr char const* CredentialsNotDeletedPrefix = "Couldn't delete Tillgrove's credentials: ";

inline constexpr char const* AppRemoved = "Removed the app";
inline constexpr char const* AppNotRemovedPrefix = "Couldn't remove the app: ";

// Removes `program` with its launcher, icon and command when it is an installed one
// (platform::remove_installed_program) and gives the report line: AppRemoved, or AppNotRemovedPrefix
// with the system's text. None for a program run where it was built, or whose path is unknown.
[[nodiscard]] std::optional<std::string> remove_installed_app(base::Result<std::filesystem::path> const& program);

// The command-line role "uninstall": run_uninstall on the data folder of this environment with the
// credential store given, then this program itself when it is an installed one (remove_installed_app);
// each report line printed to standard output. Gives the exit code: 0, also when lines report
// failures; 1 only when the removal could not begin at all (the platform client or the runtime could
// not be made; said on standard error).
[[nodiscard]] int cli_uninstall(platform::SecretStore& secrets);

} // namespace tillgrove::services
