#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entry/service/program.hpp"
#include "foundation/base/result.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The runtime's system service: its definition for the service manager
// interface, and the control functions of the command line (one action, a
// list of actions, the service run itself, whether it is installed).
namespace lumora::entry::service {

inline constexpr std::string_view kServiceArgument = "-service=";
inline constexpr std::string_view kOptionRestart = "Restart";
inline constexpr std::string_view kRestartOnSuccess = "on-success";
inline constexpr std::string_view kOptionSuccessExitStatus = "SuccessExitStatus";
inline constexpr std::string_view kSuccessExitStatus = "1 2 8 SIGKILL";
inline constexpr std::string_view kArgDebug = "-d";
inline constexpr std::string_view kArgQuiet = "-q";

// Log texts.
inline constexpr std::string_view kLogRebootUninstallFailed = "Error uninstalling nightwarden service";
inline constexpr std::string_view kLogStatusNeedsElevation = "Service status query requires elevation: {}";

// What the definition is built from.
struct ServiceFacts {
  // The application identifier, name and description.
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The running executable (links resolved) and its directory.
  std::string Executable;
  std::string ExecutableDir;
  // The process's -d and -q.
  bool Debug = false;
  bool Quiet = false;
};

// The service manager's definition: one argument "-service=", Restart
// "on-success", SuccessExitStatus "1 2 8 SIGKILL", no dependencies.
platform::service_manager::Definition ServiceDefinition(const ServiceFacts& facts);
// The supervisor's child: "-d" then "-q" as switched on, the environment
// "ZK_LUMORA_FROM_SERVICE=1".
Config ChildConfig(const ServiceFacts& facts);

// The service's control over one service manager.
struct ControlOptions {
  std::shared_ptr<platform::service_manager::ServiceManager> manager;
  platform::service_manager::Definition definition;
  // The service run (the empty action): the supervisor under RunService
  // when unset and `supervisor` is given.
  std::shared_ptr<platform::service_manager::Program> supervisor;
  std::function<Status()> runService;
  // Stops and removes the daily reboot service before an uninstall (its
  // installer's stopAndUninstall).
  std::function<Status()> stopAndUninstallRebootService;
  Limits limits;
};

class ServiceControl {
 public:
  explicit ServiceControl(ControlOptions options);

  // The empty action runs the service; "uninstall" removes the daily reboot
  // service first (a failure is logged and the uninstall goes on); "start"
  // that finds the service running succeeds.
  Status ManageService(std::string_view action);
  // Each action in order, "start" up to startTries times startRetryInterval
  // apart; the first action that still fails ends the list with its error.
  Status ManageServiceActions(const std::vector<std::string>& actions);
  // Not installed: false; a status: true; refused for lack of rights: true
  // (logged at debug level); any other error: logged, false.
  bool IsServiceInstalled();

  const platform::service_manager::Definition& definition() const { return options_.definition; }

 private:
  ControlOptions options_;
};

// What the process's service is built with beyond its facts: the pieces of
// the supervisor that come from the composition root and other components.
struct ServiceHooks {
  LaunchFunction launch;
  std::function<bool()> hasInteractiveUserSession;
  std::function<Status(boost::asio::io_context& io, const std::string& port)> startRPCServer;
  std::function<Status()> stopRPCServer;
  // The service manager of the runtime's service and of the daily reboot
  // service; the systemd one when unset.
  std::shared_ptr<platform::service_manager::ServiceManager> manager;
};

// Builds the definition, the child's Config and the supervisor from the
// entry point's process values, and creates the service handle (the systemd
// service manager), kept for the functions below.
Status InitService(const ServiceHooks& hooks = {});
// The same with given facts and control (tests, other builds).
void InitService(std::unique_ptr<ServiceControl> control);

// The control functions on the handle made by InitService; before it they
// fail (IsServiceInstalled answers false).
Status ManageService(std::string_view action);
Status ManageServiceActions(const std::vector<std::string>& actions);
bool IsServiceInstalled();

// The text split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitServiceActions(std::string_view text);

// False for success; true when the error text, lowered, holds "already
// running" or "instance of the service is already running".
bool isServiceAlreadyRunningError(const Status& status);
bool isServiceAlreadyRunningError(const Error& error);

// A refusal for lack of rights: the system's EACCES or EPERM, or a text
// that, lowered, holds "access is denied" or "permission denied".
bool isPermissionError(const Error& error);

}  // namespace lumora::entry::service
