#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher
namespace lumora::update::selfupdate {
class SelfUpdate;
}  // namespace lumora::update::selfupdate

// Before a runtime installed as a system service replaces itself: the
// post-restart guard is prepared (an older one recovered or waited out, a
// new transaction written, a private copy of the guard program put into the
// guard state directory and started as a transient system unit, so that it
// outlives the service's restart). After the restart the new runtime marks
// the update healthy. Beside it, the check that an install left the device
// identity file alone.
namespace lumora::update::guardprep {

inline constexpr std::string_view kLockName = ".update-guard.lock";
inline constexpr std::string_view kDeviceIdentityName = ".device.env";
inline constexpr std::string_view kGuardProgram = "nightwarden";
inline constexpr std::string_view kUnitPrefix = "zk-lumora-update-guard-";
inline constexpr std::string_view kErrPreviousGuardActive =
    "a previous post-restart update guard is still active";

// The guard an update runs under. When the update fails, the update flow
// writes the token and a newline to cancelPath.
struct activeUpdateGuard {
  std::string transactionPath;
  std::string guardPath;
  std::string healthPath;
  std::string cancelPath;
  std::string token;
};

// What the preparation runs with.
struct Environment {
  foundation::clock::Clock& clock;
  // Runs systemd-run.
  platform::process_launcher::ProcessLauncher& launcher;
  // n bytes of the system's cryptographic source.
  std::function<Result<std::string>(std::size_t n)> random;
  // The updater's executable is the running AppImage.
  std::function<bool(const selfupdate::SelfUpdate&)> isAppImageTarget;
  std::filesystem::path bootIdPath = "/proc/sys/kernel/random/boot_id";
  // The guard's time limit written into the transaction.
  std::int64_t timeoutSeconds = 120;
};

// Prepares and starts the guard for the install the updater is about to
// make; nothing (no guard) without the service or an updater. A failure
// after the transaction was written removes it and the guard copy again, so
// that no guard is left that could roll back an install that did not
// happen.
Result<std::optional<activeUpdateGuard>> preparePostRestartUpdateGuard(
    const Environment& env, bool serviceExists, const selfupdate::SelfUpdate* updater,
    std::string_view dataPath, std::string_view fromVersion, std::string_view targetVersion);

// Marks the pending update of the data directory healthy when the running
// version is its target (after start-up, once the device logged in).
Status MarkPostRestartUpdateHealthy(std::string_view dataPath, std::string_view currentVersion);

// The preparation lock of a data directory: an exclusive advisory lock on
// ".update-guard.lock", taken without waiting; released when destroyed.
class PreparationLock {
 public:
  explicit PreparationLock(int fd) : fd_(fd) {}
  PreparationLock(PreparationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PreparationLock& operator=(PreparationLock&&) = delete;
  ~PreparationLock();

 private:
  int fd_;
};
Result<PreparationLock> lockUpdateGuardPreparation(std::string_view dataPath);

// Copies the guard program to a new file `target` (mode 0700), flushed.
Status copyUpdateGuardExecutable(const std::filesystem::path& source, const std::filesystem::path& target);
// Starts `command` in the transient unit "zk-lumora-update-guard-" + the
// token's first 16 characters, with the system manager, else the user's.
Status startDetachedUpdateGuard(platform::process_launcher::ProcessLauncher& launcher,
                                const std::vector<std::string>& command, std::string_view token);

// The device identity file ".device.env" of a data directory before an
// install, to compare with after it.
struct deviceIdentitySnapshot {
  std::string path;  // empty: nothing to check
  bool exists = false;
  std::string sum;  // SHA-256, when it existed

  // An error naming the file and whether it was created, removed or
  // modified since the snapshot.
  Status VerifyUnchanged() const;
};
Result<deviceIdentitySnapshot> snapshotDeviceIdentity(std::string_view dataPath);
struct DeviceIdentityHash {
  bool exists = false;
  std::string sum;
};
// Refuses a link or anything but a regular file.
Result<DeviceIdentityHash> hashDeviceIdentity(const std::filesystem::path& path);

}  // namespace lumora::update::guardprep
