#pragma once

// The data folder's own rules for an uninstall: which folder a data folder path names, whether it is
// Tillgrove's to delete wholesale, and its deletion, which moves it aside first and leaves what is
// mounted inside in place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tillgrove::services
{

// How the data folder's deletion ends. Deleting tens of thousands of files (the engine's packages) can
// take minutes on a busy disk, so the folder is first moved aside under a name of its own beside it
// (see deletion_folders): it is gone from its place at once, and a deletion cut short is found again.
enum class FolderDeletion
{
    // The moved folder is deleted before the report line is given.
    Wait,
    // The moved folder is deleted by a process of its own that outlives this one; the report line,
    // FolderBeingDeleted, is given once the folder is moved and that process started.
    InBackground,
};

inline constexpr char const* FolderDeleted = "Deleted Tillgrove's folder";
inline constexpr char const* FolderNotDeletedPrefix = "Couldn't delete Tillgrove's folder: ";
inline constexpr char const* FolderBeingDeleted = "Deleting Tillgrove's folder in the background";

// The sentence for a mount point the removal leaves, named by its path: "<path> is a mount point, left
// in place with what it holds".
[[nodiscard]] std::string mount_point_left(std::filesystem::path const& point);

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
// folder is moved back to its place. The report line: FolderDeleted (FolderBeingDeleted for a deletion
// left to a process of its own), FolderNotDeletedPrefix with the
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

// The data folder as every step of its deletion sees it: the system resolves each link, "." and ".."
// of its path once, and every check, the move aside and the deletion then use that one path.
struct DataFolder
{
    std::filesystem::path path; // absolute and resolved; empty when neither the folder nor its parent is there
    bool exists = false;
};

// The resolved data folder when the checks of data_folder_refusal take it for Tillgrove's own, else
// the refusal. Reads the folder's listing.
[[nodiscard]] base::Result<DataFolder, std::string>
checked_data_folder(std::filesystem::path const& root, std::optional<std::filesystem::path> const& home);

// Deletes a folder checked_data_folder accepted, as delete_data_folder does, with the leftovers of
// earlier deletions beside it.
[[nodiscard]] std::optional<std::string> delete_checked_folder(DataFolder const& folder, FolderDeletion how);

} // namespace tillgrove::services
