#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "platform/service_manager/service_manager.hpp"

// Installing and removing the daily reboot service: the runtime's supervisor
// (re)installs and starts it at every start; the uninstall command, the
// privileged operation before an update and the updater stop and remove it,
// end every process still running its executable and wait until that file
// can be replaced.
namespace lumora::nightwarden::installer {

// Log texts.
inline constexpr std::string_view kLogCreateFailed = "Error creating nightwarden service";
inline constexpr std::string_view kLogInstalledUninstalling =
    "Nightwarden service is installed. Uninstalling...";
inline constexpr std::string_view kLogStopFailed = "Error stopping nightwarden service";
inline constexpr std::string_view kLogUninstallFailed = "Error uninstalling nightwarden service";
inline constexpr std::string_view kLogFailedStateReinstall =
    "Nightwarden service is in failed state. Forcing reinstall...";
inline constexpr std::string_view kLogStopFailedInFailedState =
    "Error stopping nightwarden service in failed state: {}";
inline constexpr std::string_view kLogStatusFailed = "Error checking nightwarden service status";
inline constexpr std::string_view kLogInstalling = "Installing nightwarden service...";
inline constexpr std::string_view kLogInstallFailed = "Error installing nightwarden service";
inline constexpr std::string_view kLogStatusAfterInstallFailed = "Error parsing nightwarden service status";
inline constexpr std::string_view kLogRunningRestart = "Nightwarden service running...but rebooting anyway";
inline constexpr std::string_view kLogRestartFailed = "Error restarting nightwarden service";
inline constexpr std::string_view kLogNotRunningStart = "Nightwarden service not running. Starting...";
inline constexpr std::string_view kLogStartFailed = "Error starting nightwarden service";
inline constexpr std::string_view kLogFailedStateContinue =
    "Nightwarden service is in failed state. Continuing uninstall...";
inline constexpr std::string_view kLogStatusFailedContinue =
    "Error checking nightwarden service status. Continuing uninstall...";
inline constexpr std::string_view kLogSigtermFailed = "Error signalling nightwarden processes (SIGTERM): {}";
inline constexpr std::string_view kLogSigkillFailed = "Error signalling nightwarden processes (SIGKILL): {}";

// The error of an executable that stays busy; {} is its path.
inline constexpr std::string_view kErrStillInUse = "{} is still in use by another process";

// The arguments the service gets for the supervisor's own switches.
inline constexpr std::string_view kArgDebug = "-d";
inline constexpr std::string_view kArgQuiet = "-q";
// Handed on to the service when this process has it set to "true".
inline constexpr std::string_view kEnvIsDevelopmentTrue = "IS_DEVELOPMENT=true";

// The waits of a removal.
struct Timings {
  // After SIGTERM, how long the processes have to let go of the executable
  // before SIGKILL, and how often that is checked.
  std::chrono::milliseconds termGrace{2000};
  std::chrono::milliseconds termPoll{150};
  // How long the removal waits for the executable to be free afterwards,
  // and how often it checks.
  std::chrono::milliseconds releaseLimit{8000};
  std::chrono::milliseconds releasePoll{250};
};

// Makes the service handle (a service manager) the installer works with.
using ManagerFactory = std::function<Result<std::shared_ptr<platform::service_manager::ServiceManager>>()>;

struct Options {
  ManagerFactory newManager;
  // The service's definition (platform::service_manager::ServiceConfig()).
  platform::service_manager::Definition definition;
  // The process table.
  std::string procRoot = "/proc";
  Timings timings;
  // Required.
  std::shared_ptr<foundation::clock::Clock> clock;
};

// The installer with the service handle it keeps between Init and
// stopAndUninstall (forgotten after a removal). Safe to call from several
// threads, but the calls are not serialised: run one at a time.
class Installer {
 public:
  explicit Installer(Options options);
  // Over one service manager that every handle is.
  Installer(std::shared_ptr<platform::service_manager::ServiceManager> manager,
            platform::service_manager::Definition definition,
            std::shared_ptr<foundation::clock::Clock> clock);

  // Installs the service anew with "-d" (debug) and then "-q" (quiet) in
  // its arguments, and IS_DEVELOPMENT=true in its environment when this
  // process has IS_DEVELOPMENT "true"; a service already installed or
  // failed is stopped and removed first. Ends with the service freshly
  // started (restarted when it runs). Every failure is logged and returned.
  Status Init(bool debug, bool quiet);
  // Stops and removes the service, ends the processes of its executable
  // and waits (releaseLimit) until the file is free. Returns at once when
  // the service is not installed. Only a failure to make the handle and an
  // executable still busy are returned; the rest is logged.
  Status stopAndUninstall();

  // Checks at once, then every releasePoll, until the executable can be
  // written; fails with kErrStillInUse after `limit`, or with the error of a
  // check. An empty path succeeds at once.
  Status waitForExecutableRelease(std::string_view path, std::chrono::milliseconds limit);
  // SIGTERM to every process of the executable; SIGKILL to those left when
  // it is still busy after termGrace. Nothing for an empty path.
  void forceStopExecutableProcesses(std::string_view path);
  // Sends `signal` to every process (other than this one and pid 1) whose
  // executable is the file at `path`, links resolved on both sides. Fails
  // only when the process table cannot be read.
  Status signalExecutableProcesses(std::string_view path, int signal);

  const platform::service_manager::Definition& definition() const { return options_.definition; }

 private:
  // The kept handle, or a new one kept from now on.
  Result<std::shared_ptr<platform::service_manager::ServiceManager>> Handle();
  Result<std::shared_ptr<platform::service_manager::ServiceManager>> NewHandle();
  void ForgetHandle();

  Options options_;
  std::mutex handleMu_;
  std::shared_ptr<platform::service_manager::ServiceManager> handle_;
};

// The process's installer: the systemd service manager, ServiceConfig(),
// "/proc", the standard waits and the system's clock; made at its first use.
Installer& DefaultInstaller();

// The same operations on DefaultInstaller().
Status Init(bool debug, bool quiet);
Status stopAndUninstall();
Status waitForExecutableRelease(std::string_view path, std::chrono::milliseconds limit);
void forceStopExecutableProcesses(std::string_view path);
Status signalExecutableProcesses(std::string_view path, int signal);

// True when the error text, lower-cased, holds "service in failed state" or
// "failed state"; false for success.
bool isServiceFailedStateError(const Error& error);
bool isServiceFailedStateError(const Status& status);

// Whether the executable can be replaced: it can be opened for writing
// (appending, neither created nor truncated) or does not exist. Busy ("text
// file busy", "used by another process") is false; any other failure is an
// error.
Result<bool> isExecutableReleased(std::string_view path);

// Both paths trimmed and cleaned, non-empty and equal.
bool sameFilePath(std::string_view a, std::string_view b);

// The definition's executable, trimmed: empty stays empty, an absolute path
// is used as it is, another is joined to the working directory when there is
// one.
std::string nightWardenExecutablePath(const platform::service_manager::Definition& definition);

}  // namespace lumora::nightwarden::installer
