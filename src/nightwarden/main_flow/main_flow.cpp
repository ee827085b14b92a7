#include "nightwarden/main_flow/main_flow.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/paths.hpp"
#include "foundation/utils/process.hpp"
#include "nightwarden/service/program.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "update/updateguard/updateguard.hpp"

namespace lumora::nightwarden::main_flow {
namespace {

namespace logger = foundation::logger;
namespace service_manager = platform::service_manager;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

bool IsControlWord(std::string_view word) {
  return word == service_manager::kActionInstall || word == service_manager::kActionUninstall ||
         word == service_manager::kActionStart || word == service_manager::kActionStop ||
         word == service_manager::kActionRestart;
}

int RunUpdateGuard(const Hooks& hooks, const std::string& transactionFile) {
  const Status status =
      hooks.updateGuard ? hooks.updateGuard(transactionFile) : Fail(std::string(kErrNoUpdateGuard));
  if (status) return kExitOk;
  std::string line = status.error().message();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  return kExitFailure;
}

// The service takes SIGQUIT and SIGHUP through a descriptor, and the
// service manager's wait SIGTERM and SIGINT: none of them may reach a
// thread that leaves it unblocked. Threads started later inherit the mask.
void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Hooks ProductionHooks() {
  return Hooks{.updateGuard = [](const std::string& transactionFile) {
    const auto clock = foundation::clock::SystemClock();
    const update::updateguard::Environment env{.clock = *clock,
                                               .launcher = platform::process_launcher::SystemLauncher()};
    return update::updateguard::Run(env, transactionFile);
  }};
}

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine out;
  for (const auto arg : args) {
    out.debug = out.debug || arg == kDebugFlag;
    out.quiet = out.quiet || arg == kQuietFlag;
  }
  if (args.size() == 2 && args[0] == kUpdateGuardWord) {
    out.mode = CommandLine::Mode::kUpdateGuard;
    out.transactionFile = std::string(args[1]);
  } else if (!args.empty() && IsControlWord(args[0])) {
    out.mode = CommandLine::Mode::kControl;
    out.action = std::string(args[0]);
  }
  return out;
}

int Main(int argc, char** argv, const Hooks& hooks) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine commandLine = ParseCommandLine(args);
  // No setup file, logger or service for the guard.
  if (commandLine.mode == CommandLine::Mode::kUpdateGuard)
    return RunUpdateGuard(hooks, commandLine.transactionFile);

  // Without its own path the program works from the current directory.
  std::string executableDir;
  if (auto executable = foundation::utils::GetExecutable())
    executableDir = executable->parent_path().string();
  foundation::setup::Setup setup(
      foundation::utils::JoinPath({executableDir, foundation::setup::kSetupFileName}), executableDir);
  const std::string preferencesFileName =
      foundation::utils::JoinPath({setup.DataPath, service::kPreferencesFileName});
  logger::Init(logger::Config{.LogsPath = setup.LogsPath,
                              .Debug = commandLine.debug,
                              .Silent = commandLine.quiet,
                              .CombineFileName = std::string(kCombineFileName),
                              .ErrorFileName = std::string(kErrorFileName)});

  const auto manager = service_manager::NewSystemdServiceManager();
  if (!manager) {
    logger::Info(kErrorCreatingService);
    logger::Error("the service manager is not available");
    return kExitFailure;
  }
  if (commandLine.mode == CommandLine::Mode::kControl) {
    // The result does not change the exit status; a failure is logged.
    if (auto status = service_manager::Control(*manager, service_manager::ServiceConfig(executableDir),
                                               commandLine.action);
        !status) {
      logger::Error(status.error());
    }
    return kExitOk;
  }

  BlockServiceSignals();
  service::program program(service::program::Options{.preferencesFileName = preferencesFileName,
                                                     .clock = service::SystemWallClock(),
                                                     .debounceClock = foundation::clock::SystemClock()});
  if (auto status = service_manager::RunService(program); !status) {
    logger::Info(kErrorExecutingService);
    logger::Error(status.error());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace lumora::nightwarden::main_flow
