#include "file_transfer/retention/retention.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <utility>

namespace lumora::file_transfer::retention {

namespace {

// Staged file path -> receivers holding it; an entry goes at 0. Guarded by
// stagingDirectoryMu().
std::map<std::string, int>& activeStagedFiles() {
  static std::map<std::string, int> files;
  return files;
}

void ReleaseOpenUpload(const std::string& stagedPath) {
  std::lock_guard lock(stagingDirectoryMu());
  auto& files = activeStagedFiles();
  auto it = files.find(stagedPath);
  if (it != files.end() && --it->second <= 0) files.erase(it);
}

}  // namespace

std::mutex& stagingDirectoryMu() {
  static std::mutex mu;
  return mu;
}

Status observeUploadDirectoryLocked(const std::string&, bool) { return Ok(); }

Result<ReleaseStaging> retainOpenUploadLocked(const std::string& stagedPath, int) {
  ++activeStagedFiles()[stagedPath];
  // Run exactly once, whoever calls it how often.
  auto once = std::make_shared<std::once_flag>();
  return ReleaseStaging(
      [stagedPath, once] { std::call_once(*once, [&] { ReleaseOpenUpload(stagedPath); }); });
}

Status forgetCompletedUploadLocked(const std::string&) { return Ok(); }

void removeEmptyUploadStagingLocked(const std::string& stagingDirectory) {
  ::rmdir(stagingDirectory.c_str());
}

bool stagedFileActiveLocked(const std::string& stagedPath) {
  return activeStagedFiles().count(stagedPath) != 0;
}

}  // namespace lumora::file_transfer::retention
