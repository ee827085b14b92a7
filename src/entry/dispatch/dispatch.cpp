#include "entry/dispatch/dispatch.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "app/entry_ports/entry_ports.hpp"
#include "entry/dispatch/role.hpp"
#include "entry/dispatch/rpc_port.hpp"
#include "entry/dispatch/signal_watch.hpp"
#include "foundation/build_tags/build_tags.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/parser/parser.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "platform/service_control/service_control.hpp"

namespace lumora::entry::dispatch {
namespace {

namespace fs = std::filesystem;

std::string EnvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

int NotAvailable(std::ostream& err, std::string_view what) {
  err << what << " is not available in this build\n";
  err.flush();
  return kExitFailure;
}

// A context line at info level, then the error text at error level.
void LogFailure(std::string_view context, const Error& error) {
  foundation::logger::Info(context);
  foundation::logger::Error(error);
}

int RunPrivilegedHelper(ProcessValues& pv, const Hooks& hooks, const RunLimits& limits) {
  foundation::logger::Debug("Starting privileged RPC helper");
  // The operations tell the on-demand helper from the supervisor by this
  // switch: a helper started by its option alone must refuse the
  // supervisor-only ones too.
  foundation::utils::SetEnvEnabled(foundation::utils::kEnvPrivilegedRPCHelper, true);
  // Watched from before the server starts, so that no signal in between
  // ends the helper with its server still up.
  auto watch = SignalWatch::Start(HelperSignals());
  if (!watch) {
    LogFailure("Unable to watch the quit signals", watch.error());
    return kExitFailure;
  }
  // The helper's own executors: a couple of io threads for its server,
  // joined when the function returns, after the server has stopped.
  constexpr int kHelperIoThreads = 2;
  foundation::io_threads::IoThreads io(kHelperIoThreads);
  if (Status st = hooks.startRPCServer(io.io(), pv.rpcPort); !st) {
    LogFailure("Unable to start the privileged RPC helper", st.error());
    return kExitFailure;
  }
  foundation::logger::Infof("Privileged RPC helper listening on 127.0.0.1:{}", pv.rpcPort);
  if (PrivilegedHelperScope(EnvText(kEnvPrivilegedRPCScope)) == kScopeVpnDriver) {
    (void)(*watch)->Wait(limits.vpnDriverHelperLifetime);
  } else {
    (void)(*watch)->Wait();
  }
  if (hooks.stopRPCServer) hooks.stopRPCServer();
  io.Stop();
  return kExitOk;
}

// Runs the body with the quit signals turned into a close of the stop signal.
int RunRuntimeBody(ProcessValues& pv, const Hooks& hooks) {
  auto watch = SignalWatch::Start(QuitSignals());
  std::jthread watcher;
  if (watch) {
    SignalWatch* w = watch->get();
    watcher = std::jthread([w, &pv] {
      if (w->Wait()) {
        foundation::logger::Info(kExternalQuit);
        CloseStop(pv);
      }
    });
  } else {
    LogFailure("Unable to watch the quit signals", watch.error());
  }
  const int status = hooks.runtimeBody();
  if (watch) {
    (*watch)->Cancel();
    watcher.join();
  }
  return status;
}

}  // namespace

ProcessValues& Process() {
  // Never destroyed: other threads may still read it while the process ends.
  static ProcessValues* const values = new ProcessValues();
  return *values;
}

void CloseStop(ProcessValues& values) {
  std::call_once(values.stopOnce, [&values] { foundation::utils::CloseStopSignal(&values.stopChan); });
}

void exit() { CloseStop(Process()); }

foundation::application::Application BuildApplicationData(const std::string& executableDir,
                                                          bool development) {
  foundation::application::Config config{
      .Code = std::string(kApplicationCode), .Name = std::string(kApplicationName), .Description = ""};
  if (development) {
    auto table = foundation::parser::ReadEnvFile(
        (fs::path(executableDir) / std::string(kBuildConfigFileName)).string());
    if (!table) {
      foundation::logger::Info("Error getting build.config info");
      foundation::logger::Error(table.error());
    } else {
      const auto it = table->find(std::string(kBuildConfigVersionKey));
      const std::vector<std::string> parts =
          foundation::text::SplitWithoutEscape(it != table->end() ? it->second : std::string(), '.');
      // Fewer than three parts keep the build's own version.
      if (parts.size() >= 3) {
        config.Major = parts[0];
        config.Minor = parts[1];
        config.Patch = parts[2];
      }
    }
  }
  return foundation::application::New(std::move(config));
}

void Prepare(ProcessValues& pv, const StartupConfig& startup) {
  const foundation::build_tags::BuildTags& tags = foundation::build_tags::Current();
  pv.remoteDesktopAvailable = tags.RemoteDesktop;
  pv.serviceAvailable = tags.Service;

  pv.cmdExecutables =
      startup.scripts ? startup.scripts : std::make_shared<const foundation::utils::EmbedFS>();
  foundation::utils::SetEmbedFS(pv.cmdExecutables);
  if (startup.executable) {
    pv.executable = *startup.executable;
  } else if (auto exe = foundation::utils::GetExecutable(); exe) {
    pv.executable = exe->string();
  } else {
    pv.executable.clear();  // the error is ignored
  }
  pv.executableDir = fs::path(pv.executable).parent_path().string();
  if (pv.executableDir.empty()) pv.executableDir = ".";

  pv.applicationData = BuildApplicationData(pv.executableDir, foundation::utils::IsDevelopment());
  pv.Setup = std::make_unique<foundation::setup::Setup>(
      (fs::path(pv.executableDir) / std::string(foundation::setup::kSetupFileName)).string(),
      pv.executableDir);
  pv.commandLine =
      std::make_unique<command_line::CommandLine>(pv.remoteDesktopAvailable, pv.serviceAvailable);
}

int Run(ProcessValues& pv, const Hooks& hooks, const std::vector<std::string>& argv, std::ostream& out,
        std::ostream& err, const RunLimits& limits) {
  command_line::CommandLine& cl = *pv.commandLine;
  const command_line::Options& o = cl.values;
  foundation::setup::Setup& setup = *pv.Setup;

  pv.arguments = argv;
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  if (const auto status = command_line::ParseCommandLine(cl.flags, args, err)) return *status;
  if (o.u) pv.arguments = command_line::argumentsAfterUpdate(cl.flags, pv.arguments);

  const Environment env = Environment::FromProcess();
  const Role role = ChooseRole(o, env);

  switch (role) {
    case Role::kUpdateGuard: {
      if (!hooks.updateGuard) return NotAvailable(err, "update guard");
      if (Status st = hooks.updateGuard(std::string(foundation::text::TrimSpace(o.updateGuard))); !st) {
        err << st.error().message() << '\n' << std::flush;
        return kExitFailure;
      }
      return kExitOk;
    }
    case Role::kCompatibilityProbe: {
      if (!hooks.compatibilityProbe) return NotAvailable(err, "compatibility probe");
      if (Status st = hooks.compatibilityProbe(); !st) {
        err << st.error().message() << '\n' << std::flush;
        return kExitFailure;
      }
      return kExitOk;
    }
    case Role::kOverlayHelper:
      if (!hooks.overlayHelper) return NotAvailable(err, "annotation overlay helper");
      return hooks.overlayHelper() ? kExitOk : kExitFailure;
    default:
      break;
  }

  // A runtime process.
  pv.serviceControlMode = ServiceControlMode(o);
  pv.fromService = FromService(o, env);
  pv.privilegedHelper = PrivilegedHelperMode(o, env);
  foundation::utils::SetEnvEnabled(foundation::utils::kEnvFromService, pv.fromService);

  pv.currentRuntimeMode =
      foundation::utils::CurrentRuntimeMode(ServiceSupervisor(o), pv.fromService, pv.privilegedHelper);
  const foundation::utils::RuntimeMode& mode = pv.currentRuntimeMode;
  pv.layout = data_paths::Layout::ForExecutableDir(pv.executableDir);
  data_paths::applyRuntimePathPolicy(&setup, mode, pv.layout);

  if (role == Role::kShowInitialAdminPassword) {
    if (!hooks.showInitialAdminPassword) return NotAvailable(err, "local administrator console");
    return hooks.showInitialAdminPassword();
  }

  // No logger yet: the logs step writes to standard error.
  Result<std::string> oldLogsPath = data_paths::PrepareLogsPath(setup, mode, pv.layout, err);
  err.flush();
  if (!oldLogsPath) return kExitFailure;

  foundation::logger::Config logConfig{.LogsPath = setup.LogsPath, .Debug = o.d, .Silent = o.q};
  if (pv.serviceControlMode) {
    logConfig.CombineFileName = kServiceCombineLogName;
    logConfig.ErrorFileName = kServiceErrorLogName;
  }
  foundation::logger::Init(std::move(logConfig));

  // An agent started by the service is handed its RPC token on a descriptor
  // rather than in its environment; it is taken before anything looks for
  // the token. A process holding it is then kept from being dumped or
  // traced by the session's user.
  const bool tokenHandedOver = !foundation::text::TrimSpace(foundation::utils::detail::GetEnvOrEmpty(
                                                                app::entry_ports::rpc::kEnvTokenFd))
                                    .empty();
  if (Status st = app::entry_ports::rpc::AdoptAuthTokenFromDescriptor(); !st) {
    LogFailure("Unable to adopt the privileged RPC token", st.error());
    return kExitFailure;
  }
  if (tokenHandedOver && !app::entry_ports::rpc::CurrentAuthToken().empty()) ::prctl(PR_SET_DUMPABLE, 0);

  if (pv.privilegedHelper) {
    // Checked first, so that a helper that cannot serve leaves the token
    // file alone.
    if (role == Role::kPrivilegedHelper && !hooks.startRPCServer) {
      return NotAvailable(err, "privileged RPC helper");
    }
    if (Status st = app::entry_ports::rpc::AdoptRequiredAuthTokenFromFile(); !st) {
      LogFailure("Unable to adopt the privileged RPC token", st.error());
      return kExitFailure;
    }
  }

  foundation::logger::Infof("Runtime mode: {}", mode.str());
  foundation::logger::Debugf("Executable directory: {}", pv.executableDir);
  if (hooks.registerURLScheme) hooks.registerURLScheme(mode);

  data_paths::CleanupOldLogsPath(*oldLogsPath, setup.LogsPath);
  if (Status st = data_paths::prepareRuntimeDataPath(setup, mode, pv.layout); !st) {
    LogFailure("Unable to prepare the data directory", st.error());
    return kExitFailure;
  }

  if (role == Role::kResetLocalAdmin) {
    if (!hooks.resetLocalAdministratorPassword) return NotAvailable(err, "local administrator console");
    if (Status st = hooks.resetLocalAdministratorPassword(); !st) {
      LogFailure("Unable to reset the local administrator password", st.error());
      return kExitFailure;
    }
    out << kResetLocalAdminDone << '\n' << std::flush;
    return kExitOk;
  }

  pv.rpcPort = configuredRPCPort(setup);
  app::entry_ports::rpc::SetPort(pv.rpcPort);

  if (role == Role::kPrivilegedHelper) return RunPrivilegedHelper(pv, hooks, limits);

  if (hooks.initService) {
    if (Status st = hooks.initService(); !st) {
      LogFailure("Unable to build the service definition", st.error());
      return kExitFailure;
    }
  }

  if (role == Role::kServiceActions) {
    if (!hooks.manageServiceActions) return NotAvailable(err, "service control");
    if (Status st = hooks.manageServiceActions(ServiceActionList(o.serviceActions)); !st) {
      LogFailure("Unable to run the service actions", st.error());
      return kExitFailure;
    }
    return kExitOk;
  }
  if (role == Role::kServiceAction) {
    if (!hooks.manageService) return NotAvailable(err, "service control");
    if (Status st = hooks.manageService(o.service.value); !st) {
      LogFailure("Unable to run the service action", st.error());
      return kExitFailure;
    }
    return kExitOk;
  }
  if (role == Role::kServiceSupervisor) {
    if (!hooks.runSupervisor) return NotAvailable(err, "service supervisor");
    if (Status st = hooks.runSupervisor(); !st) {
      LogFailure("Unable to run the service", st.error());
      return kExitFailure;
    }
    return kExitOk;
  }

  pv.serviceInstalled = pv.fromService || (hooks.isServiceInstalled && hooks.isServiceInstalled());
  if (ShouldHandOver(o, env, pv.serviceInstalled)) {
    Status st = hooks.startService ? hooks.startService() : platform::service_control::StartService();
    if (!st) LogFailure("Unable to start the installed service", st.error());
    CloseStop(pv);
    return kExitOk;
  }

  if (!hooks.runtimeBody) return NotAvailable(err, "runtime body");
  return RunRuntimeBody(pv, hooks);
}

int Main(int argc, char** argv, const Hooks& hooks, const StartupConfig& startup) {
  // A write to a peer that is gone (a socket closed by the other end, the
  // pipe of a child that ended, a socket that a library such as the MQTT or
  // TLS client writes itself) must come back as EPIPE to the code that wrote
  // it; the default action of SIGPIPE would end the whole device instead.
  // Programs this process starts get the default action back: the process
  // launcher resets every signal in the child.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ProcessValues& pv = Process();
  Prepare(pv, startup);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return Run(pv, hooks, args, std::cout, std::cerr, startup.limits);
}

}  // namespace lumora::entry::dispatch
