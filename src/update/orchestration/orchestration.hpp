#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "update/installpolicy/installpolicy.hpp"

namespace lumora::foundation::clock {
class Clock;
}  // namespace lumora::foundation::clock
namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher
namespace lumora::update::selfupdate {
class SelfUpdate;
}  // namespace lumora::update::selfupdate
namespace lumora::update::updateresult {
class UpdateResults;
}  // namespace lumora::update::updateresult

// Every update of the running runtime, from whichever entry asked for it
// (the command line, the local web API, the local browser client, the cloud
// connection): one at a time, with a pending and a final result, the checks
// of the update target, the hand-off to the privileged update helper when
// this process may not write the install, the catalogue lookup, the
// post-restart guard, and the AppImage or directory install. Beside it the
// two hooks the updater calls: before it replaces the install, and to
// restart into the new release.
namespace lumora::update::orchestration {

inline constexpr std::string_view kErrInvalidChannel = "invalid update channel {}";
inline constexpr std::string_view kErrChannelRequired = "channel is required when installing version {}";
inline constexpr std::string_view kErrTargetRequired = "update target executable is required";
inline constexpr std::string_view kErrTransientTarget =
    "cannot self-update transient executable {}; run the packaged runtime or set {}";
inline constexpr std::string_view kErrTargetUnavailable = "update target executable is not available: {}";
inline constexpr std::string_view kErrTargetIsDirectory = "update target executable is a directory: {}";
inline constexpr std::string_view kErrRequiresElevation =
    "update target requires elevated permissions: install the runtime service or run the runtime as root "
    "before updating {}";
inline constexpr std::string_view kErrUnexpectedStaging =
    "refusing to remove unexpected update staging directory {}";
inline constexpr std::string_view kErrStagingOutside =
    "refusing to remove update staging directory outside executable directory";

inline constexpr std::string_view kLogDownloadingAppImage =
    "Downloading and installing AppImage version {} ({})";
inline constexpr std::string_view kLogDownloading = "Downloading and installing version {} ({})";
inline constexpr std::string_view kLogNightWardenRPCFailed =
    "Error preparing nightwarden service through privileged RPC";
inline constexpr std::string_view kLogNightWardenContinuing =
    "Continuing update despite nightwarden preparation error";
inline constexpr std::string_view kLogPreparingRestart = "Update installed, Preparing to restart";
inline constexpr std::string_view kLogRestartFailed = "Error restarting the runtime after the update";

// The executable a transient development build updates: this name beside it.
inline constexpr std::string_view kPackagedExecutableName = "v48817.63";
// The staging directory's name.
inline constexpr std::string_view kStagingName = ".new";
inline constexpr std::string_view kBackupName = ".old";

// The restart of a cloud-requested update waits this long first, so that
// the answer reaches the cloud.
inline constexpr std::chrono::milliseconds kRestartDelay{500};
// Starting the service after an update made outside it.
inline constexpr int kServiceStartAttempts = 6;
inline constexpr std::chrono::milliseconds kServiceStartPause{500};

// A non-empty requested channel must be "alpha", "beta" or "stable" as it
// stands (not trimmed); an empty one takes the trimmed `environment`
// channel when that is valid, else none.
Result<std::string> resolveUpdateChannel(std::string_view channel, std::string_view environment);
// The trimmed requested version, else the trimmed `environment` one.
std::string resolveUpdateVersion(std::string_view version, std::string_view environment);

// The update target must be named, not a transient build's output, exist,
// and not be a directory.
Status validateUpdateTargetExecutable(std::string_view path);

// The update goes through the privileged helper: a target is named, the
// service is installed and this process is not root.
bool shouldUsePrivilegedUpdateHelper(bool serviceInstalled, std::string_view target,
                                     uid_t euid = ::geteuid());

// This process cannot replace the install of `target` by itself: never for
// root; for an AppImage target, its directory takes no new file; otherwise
// some entry of the target's directory tree (links and special files
// aside) cannot be written, or a directory takes no new file, or the tree
// cannot be read whole.
bool updateTargetTreeRequiresPrivilege(std::string_view target, uid_t euid = ::geteuid());
bool appImageUpdateTargetRequiresPrivilege(std::string_view target);
// Writable for the effective user and group.
bool updateTargetFileWritable(const std::filesystem::path& path);
Error updateTargetRequiresElevationError(std::string_view target);

// Removes a staging directory left beside the executable (named ".new",
// in the executable's directory), with everything in it; nothing when
// either path is blank.
Status discardPendingUpdateInstallPath(std::string_view executablePath, std::string_view stagingPath);

// Points the updater at the install to update: ZK_LUMORA_UPDATE_TARGET_EXE,
// else the running AppImage, else for a transient build the packaged
// executable beside it; otherwise it keeps its own.
void configureUpdaterTarget(selfupdate::SelfUpdate* updater);
// The target and, beside it, the staging and backup directories.
void configureUpdaterTargetPath(selfupdate::SelfUpdate* updater, std::string_view target);
std::filesystem::path packagedUpdateTargetExecutable(std::string_view currentExecutable);

// What the orchestration runs with: the process's updater and result store,
// how this process was started, and the privileged side it hands work to.
struct Environment {
  selfupdate::SelfUpdate* updater = nullptr;                        // required
  std::shared_mutex* updaterConfigMu = nullptr;                     // required; guards the updater's settings
  updateresult::UpdateResults* results = nullptr;                   // required
  foundation::clock::Clock* clock = nullptr;                        // required
  platform::process_launcher::ProcessLauncher* launcher = nullptr;  // required
  // The system service is installed; this process was started by it; this
  // process is the update helper.
  bool serviceExists = false;
  bool fromService = false;
  bool updateHelper = false;
  // The runtime data directory (empty without a setup record).
  std::string dataPath;
  // Ends downloads and waits when the process stops.
  std::stop_token context;
  uid_t effectiveUid = ::geteuid();
  // The connection id the update helper was started for.
  std::int64_t helperConnectionId = 0;
  // The channel and version the update helper was started with.
  std::string helperChannel;
  std::string helperVersion;

  // The post-restart guard: n random bytes, its time limit and the boot id.
  std::function<Result<std::string>(std::size_t n)> random;
  std::int64_t guardTimeoutSeconds = 120;
  std::filesystem::path bootIdPath = "/proc/sys/kernel/random/boot_id";
  // Checks a staged release before it is installed; the staged runtime's
  // own probe when unset.
  installpolicy::StagedProbe probe;

  // The privileged side: "Handler.StartUpdateHelper" (after making sure a
  // privileged helper runs) and "Handler.NightWardenPrepareForUpdate".
  std::function<Status(std::string_view channel, std::string_view version, std::int64_t connectionId)>
      startPrivilegedUpdateHelper;
  std::function<Status()> prepareNightWardenThroughRPC;
  // Stops and uninstalls the daily reboot service in this process.
  std::function<Status()> stopAndUninstallNightWarden;
  // The security notice of an install that failed its integrity checks.
  std::function<void(std::string_view channel, std::string_view version, const Status& error)>
      notifyIntegrityViolation;
  // The system service: start it; restart it.
  std::function<Status()> startService;
  std::function<Status()> restartService;
  // Closes the process's stop signal.
  std::function<void()> closeStop;
  // Runs `executable` in place of this process; the updater's re-exec
  // when unset.
  std::function<void(const std::filesystem::path& executable)> reexecute;
};

class Orchestrator {
 public:
  // Called with the updater after a successful install, under the update
  // lock.
  using Completion = std::function<void(selfupdate::SelfUpdate&)>;

  explicit Orchestrator(Environment env);
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Stores the before-install and restart hooks in the updater's settings.
  void installHooks();

  // updateVersion with the update helper's connection id.
  Result<bool> UpdateVersion(std::string_view channel, std::string_view version, const Completion& done);
  // One whole update; blocks until it ends. True when a release was
  // installed or the update was handed to the privileged helper; false
  // without error when there was nothing newer.
  Result<bool> updateVersion(std::string_view channel, std::string_view version, std::int64_t connectionId,
                             const Completion& done);

  // Run by the updater just before it replaces the install.
  void beforeInstallHook(selfupdate::SelfUpdate& updater);
  // Restarts into the installed release as this process's role requires.
  void restartHook(selfupdate::SelfUpdate& updater);
  // The daily reboot service must not hold the install while it changes;
  // problems are logged, the update goes on.
  void prepareNightWardenForUpdate(bool serviceInstalled);
  Status startServiceWithRetry(int attempts, std::chrono::nanoseconds pause);

  // Held for a whole update; a channel change takes it before the
  // updater's settings lock.
  std::mutex& updateMu() { return updateMu_; }

 private:
  Result<bool> updateVersionLocked(std::string_view channel, std::string_view version,
                                   std::int64_t connectionId, const Completion& done);

  Environment env_;
  std::mutex updateMu_;
};

}  // namespace lumora::update::orchestration
