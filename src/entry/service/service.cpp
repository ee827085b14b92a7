#include "entry/service/service.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/entry_ports/entry_ports.hpp"
#include "entry/dispatch/dispatch.hpp"
#include "entry/dispatch/role.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "platform/service_manager/reboot_service.hpp"

namespace lumora::entry::service {
namespace {

namespace sm = platform::service_manager;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The process's service handle and supervisor, made by InitService.
std::mutex& ControlMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<ServiceControl>& Control() {
  static std::shared_ptr<ServiceControl> control;
  return control;
}

std::shared_ptr<ServiceControl> CurrentControl() {
  std::lock_guard lock(ControlMu());
  return Control();
}

constexpr std::string_view kErrNotInitialised = "the service definition is not built";

}  // namespace

sm::Definition ServiceDefinition(const ServiceFacts& facts) {
  sm::Definition d;
  d.Name = facts.Name;
  d.DisplayName = facts.DisplayName;
  d.Description = facts.Description;
  d.Executable = facts.Executable;
  d.WorkingDirectory = facts.ExecutableDir;
  d.Arguments = {std::string(kServiceArgument)};
  d.Options.emplace(kOptionRestart, kRestartOnSuccess);
  d.Options.emplace(kOptionSuccessExitStatus, kSuccessExitStatus);
  return d;
}

Config ChildConfig(const ServiceFacts& facts) {
  Config c;
  c.Name = facts.Name;
  c.DisplayName = facts.DisplayName;
  c.Description = facts.Description;
  c.Dir = facts.ExecutableDir;
  c.Exec = facts.Executable;
  if (facts.Debug) c.Args.emplace_back(kArgDebug);
  if (facts.Quiet) c.Args.emplace_back(kArgQuiet);
  c.Env = {std::string(kEnvFromServiceEntry)};
  return c;
}

ServiceControl::ServiceControl(ControlOptions options) : options_(std::move(options)) {}

Status ServiceControl::ManageService(std::string_view action) {
  if (action.empty()) {
    if (options_.runService) return options_.runService();
    if (!options_.supervisor) return Fail("the service supervisor is not part of this build");
    return sm::RunService(*options_.supervisor);
  }
  if (action == sm::kActionUninstall && options_.stopAndUninstallRebootService) {
    if (Status st = options_.stopAndUninstallRebootService(); !st) {
      foundation::logger::Info(kLogRebootUninstallFailed);
      foundation::logger::Error(st.error());
    }
  }
  Status st = sm::Control(*options_.manager, options_.definition, action);
  if (!st && action == sm::kActionStart && isServiceAlreadyRunningError(st)) return Ok();
  return st;
}

Status ServiceControl::ManageServiceActions(const std::vector<std::string>& actions) {
  for (const std::string& action : actions) {
    const int tries = action == sm::kActionStart ? std::max(1, options_.limits.startTries) : 1;
    Status st;
    for (int i = 0; i < tries; ++i) {
      if (i > 0) std::this_thread::sleep_for(options_.limits.startRetryInterval);
      st = ManageService(action);
      if (st) break;
    }
    if (!st) return st;
  }
  return Ok();
}

bool ServiceControl::IsServiceInstalled() {
  Result<sm::State> state = options_.manager->Status(options_.definition.Name);
  if (state) return true;
  const Error& error = state.error();
  if (sm::IsNotInstalled(error)) return false;
  if (isPermissionError(error)) {
    foundation::logger::Debugf(kLogStatusNeedsElevation, error.message());
    return true;
  }
  foundation::logger::Error(error);
  return false;
}

Status InitService(const ServiceHooks& hooks) {
  const dispatch::ProcessValues& pv = dispatch::Process();
  ServiceFacts facts;
  facts.Name = pv.applicationData.config.Code;
  facts.DisplayName = pv.applicationData.config.Name;
  facts.Description = pv.applicationData.config.Description;
  facts.Executable = pv.executable;
  facts.ExecutableDir = pv.executableDir;
  if (pv.commandLine) {
    facts.Debug = pv.commandLine->values.d;
    facts.Quiet = pv.commandLine->values.q;
  }
  ProgramOptions po;
  po.config = ChildConfig(facts);
  po.port = pv.rpcPort.empty() ? app::entry_ports::rpc::CurrentPort() : pv.rpcPort;
  po.debug = facts.Debug;
  po.quiet = facts.Quiet;
  po.launch = hooks.launch;
  po.hasInteractiveUserSession = hooks.hasInteractiveUserSession;
  po.startRPCServer = hooks.startRPCServer;
  po.stopRPCServer = hooks.stopRPCServer;
  ControlOptions co;
  co.definition = ServiceDefinition(facts);
  if (hooks.manager) {
    // Both services on the given manager, the reboot service through an
    // installer of its own over it.
    auto reboot = std::make_shared<app::entry_ports::reboot_service::Installer>(
        hooks.manager, sm::ServiceConfig(facts.ExecutableDir), foundation::clock::SystemClock());
    po.initRebootService = [reboot](bool debug, bool quiet) { return reboot->Init(debug, quiet); };
    co.stopAndUninstallRebootService = [reboot] { return reboot->stopAndUninstall(); };
    co.manager = hooks.manager;
  } else {
    po.initRebootService = [](bool debug, bool quiet) {
      return app::entry_ports::reboot_service::Init(debug, quiet);
    };
    co.stopAndUninstallRebootService = [] { return app::entry_ports::reboot_service::stopAndUninstall(); };
    co.manager = sm::NewSystemdServiceManager();
  }
  co.supervisor = std::make_shared<program>(std::move(po));
  InitService(std::make_unique<ServiceControl>(std::move(co)));
  return Ok();
}

void InitService(std::unique_ptr<ServiceControl> control) {
  std::lock_guard lock(ControlMu());
  Control() = std::move(control);
}

Status ManageService(std::string_view action) {
  auto control = CurrentControl();
  if (!control) return Fail(std::string(kErrNotInitialised));
  return control->ManageService(action);
}

Status ManageServiceActions(const std::vector<std::string>& actions) {
  auto control = CurrentControl();
  if (!control) return Fail(std::string(kErrNotInitialised));
  return control->ManageServiceActions(actions);
}

bool IsServiceInstalled() {
  auto control = CurrentControl();
  return control && control->IsServiceInstalled();
}

std::vector<std::string> splitServiceActions(std::string_view text) {
  return dispatch::ServiceActionList(text);
}

bool isServiceAlreadyRunningError(const Status& status) {
  return !status && isServiceAlreadyRunningError(status.error());
}

bool isServiceAlreadyRunningError(const Error& error) {
  const std::string lowered = foundation::text::ToLower(error.message());
  return Contains(lowered, "already running") ||
         Contains(lowered, "instance of the service is already running");
}

bool isPermissionError(const Error& error) {
  if (error.Is(std::errc::permission_denied) || error.Is(std::errc::operation_not_permitted)) return true;
  const std::string lowered = foundation::text::ToLower(error.message());
  return Contains(lowered, "access is denied") || Contains(lowered, "permission denied");
}

}  // namespace lumora::entry::service
