#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "foundation/base/result.hpp"

// The process-wide record of the staging directories the runtime made for
// uploads and of the staged files it has held open, and the lock over all
// staging work.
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
