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

// How the data folder's deletion ends. Deleting tens of thousands of files (the engine's packages) can
// take minutes on a busy disk, so the folder is first moved aside under a name of its own beside it
// (see deletion_folders): it is gone from its place at once, and a deletion cut short is found again.
enum class FolderDeletion
{
    // The moved folder is deleted before the report line is given.
    Wait,
    // The moved folder is deleted by a process of its own that outlives this one; the report line is
    // given once the folder is moved.
    InBackground,
};

// remove_installation, then signs this computer out when there is a platform token and a device id,
// deletes "platform-token" and "agent-api-key" and deletes the data folder (see delete_data_folder).
// The folder is checked (data_folder_refusal) before anything is deleted: a refused folder keeps every
// file, the gate's and the engine's included, and loses only a supervisor folder the removal itself
// made. A store found unreadable once is asked nothing more, as in remove_installation.
[[nodiscard]] boost::asio::awaitable<Report> run_uninstall(RemovalContext& context,
                                                           RemovalTiming timing = {},
                                                           ReportLine const& told = {},
                                                           FolderDeletion deletion = FolderDeletion::Wait);

inline constexpr char const* CredentialsNotDeletedPrefix = "Couldn't delete Tillgrove's credentials: ";
inline constexpr char const* FolderDeleted = "Deleted Tillgrove's folder";
inline constexpr char const* FolderNotDeletedPrefix = "Couldn't delete Tillgrove's folder: ";

// Why the data folder must not be deleted wholesale, or none. The system resolves every link, "." and
// ".." of its path once, and the checks look at that resolved folder: refused are empty text or "."
// (the current folder), a path that ends in a link, a path whose pieces can't be resolved (only the
// folder's own name may be missing), the user's home folder or a folder that holds it ("/" included),
// anything but a folder, and a folder not named like Tillgrove's own that holds entries Tillgrove never
// makes, or that holds entries but neither state.json nor the supervisor's files (the names of parts
// and logs are anyone's). Reads the folder's listing.
[[nodiscard]] std::optional<std::string> data_folder_refusal(std::filesystem::path const& root,
                                                             std::optional<std::filesystem::path> const& home);

// Deletes the data folder with everything in it unless refused; then the folders earlier deletions
// left (deletion_folders), whose failures are ignored. The checks, the move aside and the deletion all
// take the one path resolved for the checks. The folder is moved aside first and deleted there as
// `how` says; one that can't be moved is deleted where it stands. Links inside are deleted, never
// followed, and nothing mounted inside is entered (platform/folder_deletion.h): a mount point, the data
// folder itself included, is left in place with what it holds, and a deletion that meets one is
// waited for so its line can name it. When the deletion that is waited for fails, what is left of the
// folder is moved back to its place. The report line: FolderDeleted, FolderNotDeletedPrefix with the
// refusal, the mount point left ("<path> is a mount point, left in place with what it holds") or the
// system's text, or none when the folder was not there.
[[nodiscard]] std::optional<std::string> delete_data_folder(std::filesystem::path const& root,
                                                            std::optional<std::filesystem::path> const& home,
                                                            FolderDeletion how = FolderDeletion::Wait);

// The folders beside the data folder `root` (resolved as above; none when it is refused for its path)
// that its deletions moved it to and that are still there:
// named like the data folder followed by DeletingInfix and 16 lower-case hexadecimal digits, and folders,
// not links. Left by a deletion cut short (a crash, a power-off) or one that failed.
inline constexpr char const* DeletingInfix = ".deleting-";
[[nodiscard]] std::vector<std::filesystem::path> deletion_folders(std::filesystem::path const& root);

// Starts deleting each of deletion_folders(root) in a process of its own, as delete_data_folder
// deletes (mount points are left in place); failures are left for the next start. Lists the data
// folder's resolved parent folder.
void delete_leftover_folders(std::filesystem::path const& root);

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
