#include "entry/runtime_body/runtime_body.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/app/app.hpp"
#include "app/entry_ports/entry_ports.hpp"
#include "entry/admin_console/admin_console.hpp"
#include "entry/agent_launch/agent_launch.hpp"
#include "entry/data_paths/data_paths.hpp"
#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "entry/dispatch/watchdog.hpp"
#include "entry/display_probes/display_probes.hpp"
#include "entry/service/own_service.hpp"
#include "entry/tray/system_tray.hpp"
#include "entry/tray/tray.hpp"
#include "entry/url_scheme/url_scheme.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/descriptors/descriptors.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/single_instance/single_instance.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace lumora::entry::runtime_body {
namespace {

// The tray's view of the core's native sessions.
class AppTraySource final : public tray::TraySource {
 public:
  explicit AppTraySource(app::App& core) : core_(core) {}
  std::vector<app::TrayConnection> TrayConnections() override { return core_.TrayConnections(); }
  app::TrayDisconnectResult DisconnectTrayConnection(const app::TrayConnection& connection) override {
    return core_.DisconnectTrayConnection(connection);
  }

 private:
  app::App& core_;
};

namespace fs = std::filesystem;
namespace cl = command_line;

std::string InDataDir(const foundation::setup::Setup& setup, std::string_view file) {
  return (fs::path(setup.DataPath) / std::string(file)).string();
}

// Closes the finished signal and ends the watchdog on every way out of the
// body; the lock (declared after it) is released first.
class Finished {
 public:
  explicit Finished(const foundation::utils::StopSignal& stop)
      : watchdog_(
            [this, &stop] { dispatch::forceExitIfShutdownHangs(stop, signal_, dispatch::kShutdownLimit); }) {}
  ~Finished() {
    signal_.Close();
    if (watchdog_.joinable()) watchdog_.join();
  }
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;

 private:
  foundation::utils::StopSignal signal_;
  std::jthread watchdog_;
};

void LogDeviceFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    foundation::logger::Infof(kDeviceFileNotFound, path);
  } else if (ec) {
    foundation::logger::Infof(kDeviceFileUnavailable, path, ec.message());
  }
}

// The overrides of the options given on the command line. Fails only when
// the connections password cannot be hashed.
Status ApplyOverrides(const cl::CommandLine& commandLine, foundation::preferences::Preferences& p) {
  const cl::Options& o = commandLine.values;
  const cl::FlagSet& flags = commandLine.flags;
  if (flags.Given(cl::kOptConnections)) p.ConnectionsEnabled = o.c;
  if (flags.Given(cl::kOptPassword)) {
    auto hash = foundation::crypto::HashPassword(o.p);
    if (!hash) return Error("unable to hash the connections password: " + hash.error().message());
    p.ConnectionsPassword = std::move(hash).value();
  }
  if (flags.Given(cl::kOptVpn)) p.VpnEnabled = o.n;
  if (flags.Given(cl::kOptWebrtc)) p.WebrtcEnabled = o.e;
  if (flags.Given(cl::kOptInteraction)) p.RemoteDesktopInteraction = o.i;
  if (flags.Given(cl::kOptWebServer)) p.WebServerEnabled = o.w;
  return Ok();
}

}  // namespace

int run(dispatch::ProcessValues& pv, const app::composition::Extras& extras) {
  const cl::Options& o = pv.commandLine->values;
  foundation::setup::Setup& setup = *pv.Setup;

  // The finished signal and the watchdog first, so that every way out of
  // the body closes it.
  const Finished finished(pv.stopChan);
  // Every descriptor the process may have, before any thread of the core
  // starts: the remote sessions are refused while fewer than their reserve
  // are left (tunnel/session_limits), and that reserve is kept out of the
  // whole hard limit rather than the usual soft one.
  if (Result<std::size_t> limit = foundation::descriptors::RaiseOpenFileLimit(); !limit) {
    foundation::logger::Info("cannot raise the open-file limit");
    foundation::logger::Error(limit.error());
  } else {
    foundation::logger::Debugf("open-file limit: {}", *limit);
  }

  // The data directory of this runtime mode.
  if (Status st = data_paths::prepareRuntimeDataPath(setup, pv.currentRuntimeMode, pv.layout); !st) {
    foundation::logger::Error(st.error());
    return dispatch::kExitFailure;
  }

  // One runtime per data directory (an update helper runs beside the
  // runtime it updates).
  std::optional<foundation::single_instance::LockFile> lock;
  if (!foundation::utils::IsUpdateHelperProcess()) {
    const std::string path = InDataDir(setup, kLockFileName);
    auto taken = foundation::single_instance::CreateLockFile(path);
    if (!taken) {
      foundation::logger::Infof(kAlreadyRunning, path, taken.error().message());
      return dispatch::kExitFailure;
    }
    lock = std::move(taken).value();
  }

  const std::string deviceFile = InDataDir(setup, foundation::device::kDeviceFileName);
  LogDeviceFile(deviceFile);

  // The runtime: the records read from the data directory with the command
  // line's overrides, the executors and the core. Its threads are joined
  // once the core is gone, before the lock and the watchdog (declaration
  // order). The setup record belongs to the process values, which are
  // never freed.
  auto made = app::composition::Runtime::New(
      app::composition::ProcessValues{
          .application = pv.applicationData,
          .setup = std::shared_ptr<foundation::setup::Setup>(&setup, [](foundation::setup::Setup*) {}),
          .staticFiles = pv.cmdExecutables,
          .role = {.serviceInstalled = pv.serviceInstalled, .fromService = pv.fromService, .serving = !o.u},
          .stop = &pv.stopChan,
          .overridePreferences =
              [&pv](foundation::preferences::Preferences& p) { return ApplyOverrides(*pv.commandLine, p); },
      },
      extras);
  if (!made) {
    foundation::logger::Error(made.error());
    return dispatch::kExitFailure;
  }
  const std::unique_ptr<app::composition::Runtime> runtime = std::move(made).value();
  app::App& core = runtime->core();
  foundation::preferences::Preferences& preferences = *runtime->context().preferences();
  foundation::device::Device& device = *runtime->context().device();

  // -v: the version, and nothing else.
  if (o.v) {
    std::cout << pv.applicationData.version.String() << '\n' << std::flush;
    return dispatch::kExitOk;
  }

  // -s: the preferences with the overrides saved.
  if (o.s) (void)preferences.Save();

  // -u: one update run, then out; the web servers, the login and the tray
  // are not started. An install restarts the program at once.
  if (o.u) {
    const std::shared_ptr<app::Updater> updater = core.updater();
    if (!updater) {
      foundation::logger::Info(kErrorUpdatingDevice);
      foundation::logger::Error(std::string(kUpdaterNotAvailable));
      return dispatch::kExitFailure;
    }
    Result<bool> installed = updater->UpdateVersion(o.updateChannel, o.updateVersion,
                                                    foundation::utils::UpdateRequestedConnectionID(),
                                                    [&updater] { updater->Restart(); });
    if (!installed) {
      foundation::logger::Info(kErrorUpdatingDevice);
      foundation::logger::Error(installed.error());
      return dispatch::kExitFailure;
    }
    if (!*installed) foundation::logger::Info(kNoUpdateAvailable);
    return dispatch::kExitOk;
  }

  const bool showTray = display_probes::shouldInitTray(display_probes::Host::System());
  if (!showTray) foundation::logger::Info(kSkippingTray);

  runtime->StartWebServers();
  // Until the generated first password is changed, every start says how to
  // read it (the password itself is never logged).
  if (app::AccessControl* access = core.accessControl(); access && access->InitialCredentialsActive()) {
    foundation::logger::Info(admin_console::initialPasswordHint(pv.executable, setup.DataPath));
  }

  // -r registers a device that has no id yet; a registered one logs in.
  if (o.r) {
    if (device.Id != 0) {
      foundation::logger::Info(kRegisterOmitted);
    } else {
      core.InitDevice();
    }
  }
  if (device.Id != 0 && !core.Logged()) core.InitDevice();

  // The device record and the features as they are now.
  if (Status st = device.Save(); !st)
    foundation::logger::Errorf(kUnableToSaveDevice, deviceFile, st.error().message());
  (void)runtime->context().features()->Save();

  // A runtime that came up after an update reports the update healthy.
  {
    const foundation::application::Version& v = pv.applicationData.version;
    const std::string version = v.Major + "." + v.Minor + "." + v.Patch;
    const Status st = extras.MarkPostRestartUpdateHealthy
                          ? extras.MarkPostRestartUpdateHealthy(setup.DataPath, version)
                          : app::entry_ports::update::MarkUpdateHealthy(
                                runtime->context().io(), setup.DataPath, version, pv.fromService);
    if (!st) foundation::logger::Infof(kUpdateHealthFailed, st.error().message());
  }

  // The tray quits by itself when the stop signal closes.
  if (showTray) {
    AppTraySource source(core);
    tray::SystemTrayOptions trayOptions{.webServerEnabled = preferences.WebServerEnabled,
                                        .localUIURL = [&core] { return core.LocalWebUiUrl(); }};
    if (Status st = tray::RunSystemTray(source, pv, runtime->context().io(), std::move(trayOptions)); !st) {
      foundation::logger::Error(st.error());
      pv.stopChan.Wait();
    }
  } else {
    pv.stopChan.Wait();
  }

  // The core's shutdown, then the executors; then the lock and the
  // finished signal (declaration order).
  runtime->Wait();
  runtime->Stop();
  return dispatch::kExitOk;
}

int run() { return run(dispatch::Process()); }

namespace {

// The extras with the process's data directory, known once the process
// values are read.
app::composition::Extras WithDataPath(app::composition::Extras extras) {
  const dispatch::ProcessValues& pv = dispatch::Process();
  if (extras.dataPath.empty() && pv.Setup) extras.dataPath = pv.Setup->DataPath;
  return extras;
}

}  // namespace

dispatch::Hooks Hooks(app::composition::Extras extras, service::ServiceHooks serviceHooks) {
  // The service commands of the core and of the privileged helper act on
  // the runtime's own system service.
  if (!extras.serviceManager) extras.serviceManager = std::make_shared<service::OwnServiceManager>();
  dispatch::Hooks hooks;
  // The system service: its definition and control, and the supervisor
  // serving this build's privileged operations on its own io_context.
  if (!serviceHooks.startRPCServer) {
    serviceHooks.startRPCServer = [extras](boost::asio::io_context& io, const std::string& port) {
      return app::composition::StartPrivilegedRpcServer(io, port, WithDataPath(extras));
    };
  }
  if (!serviceHooks.launch) {
    // The agent in the desktop user's session (or headless as root); the
    // Wayland capture broker is not part of this build.
    serviceHooks.launch = [](const std::string& exe, const std::string& dir,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env) -> Result<service::LaunchedChild> {
      const dispatch::ProcessValues& pv = dispatch::Process();
      const agent_launch::Host host = agent_launch::Host::System(pv.Setup.get(), pv.executableDir);
      Result<agent_launch::LaunchedProcess> launched = agent_launch::launchProcess(host, exe, dir, args, env);
      if (!launched) return Fail(std::move(launched).error());
      return service::LaunchedChild{.pid = launched->pid, .headless = launched->headless};
    };
  }
  if (!serviceHooks.hasInteractiveUserSession) {
    serviceHooks.hasInteractiveUserSession = [] {
      return desktop_sessions::hasInteractiveUserSession(desktop_sessions::Host::System());
    };
  }
  hooks.initService = [serviceHooks = std::move(serviceHooks)] { return service::InitService(serviceHooks); };
  hooks.manageService = [](const std::string& action) { return service::ManageService(action); };
  hooks.manageServiceActions = [](const std::vector<std::string>& actions) {
    return service::ManageServiceActions(actions);
  };
  hooks.runSupervisor = [] { return service::ManageService(""); };
  hooks.isServiceInstalled = [] { return service::IsServiceInstalled(); };
  hooks.startRPCServer = [extras](boost::asio::io_context& io, const std::string& port) {
    return app::composition::StartPrivilegedRpcServer(io, port, WithDataPath(extras));
  };
  hooks.compatibilityProbe = [] { return app::entry_ports::update::RunUpdateCompatibilityProbe(); };
  hooks.updateGuard = app::entry_ports::update::RunUpdateGuard;
  hooks.runtimeBody = [extras = std::move(extras)] {
    dispatch::ProcessValues& pv = dispatch::Process();
    // An update restarts the program without its update options.
    app::composition::Extras own = extras;
    if (own.restartArguments.empty()) own.restartArguments = pv.arguments;
    return run(pv, own);
  };
  hooks.showInitialAdminPassword = [] {
    const dispatch::ProcessValues& pv = dispatch::Process();
    return admin_console::showInitialAdminPassword(
        admin_console::ShowRequest{
            .dataPath = pv.Setup->DataPath,
            .resetLocalAdmin = pv.commandLine->values.resetLocalAdmin,
            .serviceControlMode = pv.serviceControlMode,
            .fromService = pv.fromService,
            .privilegedHelper = pv.privilegedHelper,
            .stdoutIsTerminal = ::isatty(STDOUT_FILENO) == 1,
        },
        std::cout, std::cerr);
  };
  hooks.resetLocalAdministratorPassword = [] {
    return admin_console::resetLocalAdministratorPassword(
        admin_console::ResetRequest{.dataPath = dispatch::Process().Setup->DataPath});
  };
  hooks.stopRPCServer = app::composition::StopPrivilegedRpcServer;
  hooks.registerURLScheme = [](const foundation::utils::RuntimeMode& mode) {
    url_scheme::registerBrowserProtocolHandler(
        url_scheme::CurrentProcessFacts(mode, dispatch::Process().executable));
  };
  return hooks;
}

}  // namespace lumora::entry::runtime_body
