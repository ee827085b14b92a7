#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

// The process-wide record of the staging directories the runtime made for
// uploads and of the staged files it has held open, and the lock over all
// staging work.
//
// The registry is one private file, "uploads.json" under
// ".file-transfer-retention" in the data directory, held with a file lock
// on "registry.lock" while open. It removes staged files not used for 7
// days, then staging directories left empty, and only ever what the
// runtime made itself: every path is opened from "/" without following
// links, every file and directory matched by device and inode, and a
// staging directory must hold the owner marker with its recorded token.
//
// Without an open registry uploads still work: a staging directory is not
// recorded, a staged file is only counted while a receiver holds it, and an
// empty staging directory is removed with a plain rmdir.
namespace lumora::file_transfer::retention {

// The one process-wide lock over the staging directories, the staged files
// and the registry: every creation or check of a staging directory, every
// creation of a staged receiver, every final move and every release of a
// staged file happens under it. Never taken while a transfer manager's
// lock is held.
std::mutex& stagingDirectoryMu();

inline constexpr std::string_view kErrRetentionInUse = "upload retention already in use";
inline constexpr std::string_view kErrRetentionInitFailed = "upload retention initialization failed";
inline constexpr std::string_view kErrRetentionCleanupFailed = "upload retention cleanup failed";
inline constexpr std::string_view kErrRetentionReceiversActive = "upload receivers still active";
inline constexpr std::string_view kErrRetentionShutdownFailed = "upload retention shutdown failed";

// The counts of one clean-up batch.
struct UploadRetentionResult {
  int Examined = 0;
  int Removed = 0;
  int Skipped = 0;
  // Records remain beyond this batch.
  bool More = false;
};

// A batch's counts with its error: the counts hold also when it failed.
struct UploadRetentionOutcome {
  UploadRetentionResult result;
  Status status;
};

// The operations below take stagingDirectoryMu() themselves.

// Opens the registry of the data directory `dataPath` (creating its
// directory and document when missing), marks every staged file recorded
// as held inactive from now on, and runs the first clean-up batch. Fails
// with kErrRetentionInUse when a registry is open or a staged file is held,
// else with the single error kErrRetentionInitFailed, leaving no registry
// open. `clock` stamps the records from now on.
UploadRetentionOutcome InitializeUploadRetention(const std::string& dataPath,
                                                 std::shared_ptr<foundation::clock::Clock> clock);
// One clean-up batch of at most 128 recorded files, from where the last
// one stopped: a file neither held nor used nor modified for 7 days before
// `now` is removed. An error of the batch is kErrRetentionCleanupFailed.
UploadRetentionOutcome CleanupInactiveUploads(foundation::clock::WallTime now);
// Closes the registry; kErrRetentionReceiversActive while a staged file is
// held (nothing changes then). Succeeds with no registry open.
Status CloseUploadRetention();

// Run once by the receiver when it closes or aborts its staged file,
// without the staging lock held (it takes the lock itself).
using ReleaseStaging = std::function<void()>;

// The operations below are called with stagingDirectoryMu() held.

// A staging directory was made (`created`) or found by an upload: a new
// one is recorded, a known one is checked against its record.
Status observeUploadDirectoryLocked(const std::string& stagingDirectory, bool created);
// A receiver opened the staged file `stagedPath` as descriptor `fd`: the
// file is recorded as in use and counted; the result is the receiver's
// release operation. On an error nothing is counted.
Result<ReleaseStaging> retainOpenUploadLocked(const std::string& stagedPath, int fd);
// The staged file was moved onto its destination: its record goes.
Status forgetCompletedUploadLocked(const std::string& stagedPath);
// Removes the staging directory when nothing but its owner marker is left.
void removeEmptyUploadStagingLocked(const std::string& stagingDirectory);

// Whether a receiver holds `stagedPath` (for the clean-up and for tests).
bool stagedFileActiveLocked(const std::string& stagedPath);

}  // namespace lumora::file_transfer::retention
