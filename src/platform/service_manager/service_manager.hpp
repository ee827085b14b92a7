#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// The host's system-service manager as this program's services use it:
// install a definition, control it by name and ask for its state. The
// runtime's own service and the daily reboot service both go through it;
// neither ever writes a unit file or runs systemctl itself.
namespace lumora::platform::service_manager {

// Error codes (Error::code()) of the two states a status query reports as
// errors.
inline constexpr std::string_view kCodeNotInstalled = "service-not-installed";
inline constexpr std::string_view kCodeFailedState = "service-failed-state";

// Their texts.
inline constexpr std::string_view kErrNotInstalled = "the service is not installed";
inline constexpr std::string_view kErrFailedState = "service in failed state";
inline constexpr std::string_view kErrUnknownAction = "unknown service action \"{}\"";

// The control actions.
inline constexpr std::string_view kActionStart = "start";
inline constexpr std::string_view kActionStop = "stop";
inline constexpr std::string_view kActionRestart = "restart";
inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUninstall = "uninstall";

// One service as the manager is asked to install it.
struct Definition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The program's absolute path and its arguments (without the program).
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;
  // Units this one needs started first.
  std::vector<std::string> Dependencies;
  // "NAME=value" entries of the service's environment.
  std::vector<std::string> Environment;
  // Manager options by name ("Restart" = "on-failure", "SuccessExitStatus").
  std::map<std::string, std::string, std::less<>> Options;
};

// What a status query finds for an installed service that is not failed.
enum class State { kStopped, kRunning };

// True for the status query's "not installed" error / failed-state error.
bool IsNotInstalled(const Error& error);
bool IsFailedState(const Error& error);

// The member Status (the query) hides the type of that name inside the
// class and its implementations: they write lumora::Status.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes (or replaces) the service's definition and enables it.
  virtual lumora::Status Install(const Definition& definition) = 0;
  // Disables it and removes its definition; an error with kCodeNotInstalled
  // when there is none.
  virtual lumora::Status Uninstall(std::string_view name) = 0;
  virtual lumora::Status Start(std::string_view name) = 0;
  virtual lumora::Status Stop(std::string_view name) = 0;
  virtual lumora::Status Restart(std::string_view name) = 0;
  // kStopped or kRunning; an error with kCodeNotInstalled or
  // kCodeFailedState for those states, any other error as it came.
  virtual Result<State> Status(std::string_view name) = 0;
};

// One control action ("start", "stop", "restart", "install", "uninstall")
// on `definition`; anything else fails with kErrUnknownAction.
Status Control(ServiceManager& manager, const Definition& definition, std::string_view action);

// A service's own start and stop, for RunService.
class Program {
 public:
  virtual ~Program() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// Runs the calling process as the service: Start, wait until the process
// receives SIGTERM or SIGINT, then Stop; the first error of the two is the
// result. The two signals are blocked for the whole process before the
// wait, so call it from the main thread before other threads start, or with
// those threads blocking them too.
Status RunService(Program& program);

// The systemd back-end.
struct SystemdHost {
  // Where unit files go.
  std::string unitDirectory = "/etc/systemd/system";
  // The systemctl that starts, stops, restarts and reports (a path, or a
  // name looked up in PATH).
  std::string systemctl = "systemctl";
  // With a root directory the unit-file operations (enable, disable) run as
  // `systemctl --root=<root>` and the units go to <root><unitDirectory>;
  // there is no daemon to reload then.
  std::string root;
};

std::shared_ptr<ServiceManager> NewSystemdServiceManager(SystemdHost host = {});

// The unit file the systemd back-end writes for `definition`.
std::string UnitFile(const Definition& definition);

}  // namespace lumora::platform::service_manager
