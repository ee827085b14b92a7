#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/base/result.hpp"

namespace lumora::update::selfupdate {
class SelfUpdate;
}  // namespace lumora::update::selfupdate

// What the update path does after a failed directory install, and how it
// tells an integrity breach from other failures:
//
// - the rollback puts back what the install's backup directory ".old" holds
//   over the executable's directory, then removes the staging directory
//   ".new";
// - an error is an integrity violation when it is the artifact's hash or
//   signature mismatch or a breach of the package manifest: such an error is
//   reported as a security event, and only kUpdateIntegrityClientError
//   leaves the device for it.
//
// The rollback runs under the update lock: nothing else changes the install
// directory meanwhile.
namespace lumora::update::rollback {

// The one text sent for an integrity violation.
inline constexpr std::string_view updateIntegrityClientError = "update integrity verification failed";

inline constexpr std::string_view kErrBackupName = "refusing rollback backup directory {}";
inline constexpr std::string_view kErrBackupOutside =
    "refusing rollback backup directory outside executable directory";
inline constexpr std::string_view kErrStagingName = "refusing rollback staging directory {}";
inline constexpr std::string_view kErrStagingOutside =
    "refusing rollback staging directory outside executable directory";
inline constexpr std::string_view kErrBackupSymlink = "refusing symlink rollback backup directory: {}";
inline constexpr std::string_view kErrBackupNotDirectory = "rollback backup path is not a directory: {}";
inline constexpr std::string_view kErrOutsideBackup = "refusing rollback path outside backup: {}";
inline constexpr std::string_view kErrSymlinkInBackup = "refusing symlink in rollback backup: {}";
inline constexpr std::string_view kErrNonRegular = "refusing non-regular rollback backup file: {}";

// Whether a path exists, and its modification time.
struct updatePathState {
  bool exists = false;
  timespec modified{};
};

// The state of the trimmed path; an empty path or one that cannot be
// inspected does not exist.
updatePathState statUpdatePath(std::string_view path);
// False for an empty path. A path that cannot be inspected now changed when
// it existed before; one that did not exist before changed; otherwise it
// changed when its modification time differs.
bool updatePathChanged(std::string_view path, const updatePathState& earlier);

// Copies `source` over `target` through a temporary ".rollback-" file in
// the target's directory (made with its missing parents, mode 0755), which
// is renamed into place: the target is never written through. The restored
// file gets the permission bits `mode`.
Status restoreUpdateBackupFile(const std::filesystem::path& source, const std::filesystem::path& target,
                               mode_t mode);

// Restores the executable's directory from `backup` (".old" in that
// directory) and then removes `staging` (".new" there; may be empty). Empty
// executable or backup paths, or a missing backup, restore nothing (the
// staging directory then stays).
//
// The backup is walked in lexical order, its own ".old" and ".new" left
// out: directories are made with their permission bits, files restored with
// restoreUpdateBackupFile, and links that lead inside the executable's
// directory (the install backs such links up as links) recreated as links.
// Any other link, another kind of file or an entry that cannot be read is
// refused; the walk still restores every other entry, then returns the
// first refusal or failure, and the staging directory stays. Files the
// failed install added are left in place; the backup itself is kept.
Status rollbackFailedUpdateInstallPath(std::string_view executable, std::string_view backup,
                                       std::string_view staging);
// The same for the updater's ExecutablePath, TmpOldPath and TmpNewPath.
Status rollbackFailedUpdateInstall(const selfupdate::SelfUpdate& updater);

// True when `error` is an artifact hash or signature mismatch, or its text
// (in any letter case) names another breach of the release's integrity: a
// bad key or signature, a hash mismatch, a package manifest that is missing,
// incomplete or refused, a path escaping the package or protected update
// material.
bool isUpdateIntegrityViolation(const Error& error);
bool isUpdateIntegrityViolation(const Status& status);

}  // namespace lumora::update::rollback
