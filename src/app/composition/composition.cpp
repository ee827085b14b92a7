#include "app/composition/composition.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "app/app/app.hpp"
#include "app/composition/runtime_updater.hpp"
#include "app/direct_tunnels/direct_tunnels.hpp"
#include "app/discovery/discovery.hpp"
#include "app/heart_beat/heart_beat.hpp"
#include "app/host_scan/host_scan.hpp"
#include "app/local_access/local_access.hpp"
#include "app/local_admin_recovery/local_admin_recovery.hpp"
#include "app/mqtt_link/mqtt_link.hpp"
#include "app/runtime_log_channel/runtime_log_channel.hpp"
#include "app/task_manager/task_manager.hpp"
#include "app/tunnel_sessions/tunnel_sessions.hpp"
#include "app/upload_retention/upload_retention.hpp"
#include "desktop/robot_command/privileged_operations.hpp"
#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/feature/feature.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "netconfig/network/inventory.hpp"
#include "nightwarden/installer/installer.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/update_helper/update_helper.hpp"
#include "remote_desktop/clipboard/clipboard_sync.hpp"
#include "remote_desktop/cursor/cursor_transport.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "tunnel/console_channel/console_channel.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/terminal_control/terminal_control.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "update/guardprep/guardprep.hpp"
#include "webserver/web_ui/web_ui.hpp"

namespace lumora::app::composition {
namespace {

// Every operation the privileged helper of this build serves. The network,
// time, firewall and VPN back-ends and the update and daily-reboot ports are
// not part of this build yet: their operations answer that.
Status RegisterPrivilegedOperations(privileged::rpc::Registry& registry, const Extras& extras) {
  const auto process = privileged::operations::ServingProcess::FromEnvironment();
  LUMORA_TRY(desktop::robot_command::RegisterRemoteDesktopOperations(registry, process));
  privileged::operations::OperationsConfig config;
  config.process = process;
  config.services = extras.serviceManager;
  // The supervisor's part of an update: the update helper, the log tree's
  // modes and the daily reboot service out of the way.
  config.startUpdateHelper = [](const privileged::operations::UpdateHelperArgs& args) {
    return privileged::update_helper::startUnixUpdateHelper(
        args.TargetExecutable, args.Channel, args.Version, args.ConnectionID,
        privileged::update_helper::Host::System(platform::process_launcher::SystemLauncher()));
  };
  config.prepareUpdateFilesystem = [](const std::string& target) {
    return privileged::update_helper::prepareUpdateFilesystem(
        target, privileged::update_helper::Host::System(platform::process_launcher::SystemLauncher()));
  };
  config.nightWardenPrepareForUpdate = [] { return nightwarden::installer::stopAndUninstall(); };
  // The restarted agent, which may not write the guard's state, marks its
  // version healthy here.
  config.markUpdateHealthy = [dataPath = extras.dataPath](const std::string& version) {
    return update::guardprep::MarkPostRestartUpdateHealthy(dataPath, version);
  };
  // The helper's own quit path: its signal watch stops the server and the
  // process ends with status 0.
  config.endProcess = [] { ::kill(::getpid(), SIGTERM); };
  return privileged::operations::RegisterOperations(registry, std::move(config));
}

}  // namespace

app::Components CoreComponents(const runtime_context::RuntimeContext& context, const Extras& extras) {
  app::executors::Executors& executors = context.executors();
  app::Components c;
  c.network = std::make_shared<netconfig::network::KernelNetworkInventory>();
  // The status heart-beat of the status scheduler.
  c.status = std::make_shared<heart_beat::HeartBeat>();
  c.routeHandlers.main.emplace("/", webserver::web_ui::IndexHandler());
  // The local access control: its mode comes from the data directory, its
  // wrappers guard the route table and it serves the "/auth/" and
  // "/access-control/" routes.
  c.accessControl = local_access::Factory();
  // The self-update of this runtime.
  c.updater = [context, services = extras.serviceManager, arguments = extras.restartArguments,
               settings = extras.updates](const app::UpdaterConfig& config) {
    return NewRuntimeUpdater(context, config, services, arguments, settings);
  };
  // Cloud sessions carry the remote desktop and the console.
  tunnel::tunnel_connection::Features features;
  // The pointer goes to the browser drawn in the video or, when the page
  // asks, on its own channel; the clipboard follows the browser's while the
  // remote desktop runs, through the process's one clipboard of the
  // desktop, whose tasks run on the process's joiner.
  remote_desktop::session::RemoteDesktopOptions remoteDesktop;
  remoteDesktop.pool = &executors.blocking();
  remoteDesktop.clock = context.sharedClock();
  auto clipboards =
      std::make_shared<remote_desktop::clipboard::DesktopClipboardBackends>(executors.threads());
  remoteDesktop.hooks = [clipboards, &threads = executors.threads()](
                            tunnel::tunnel_connection::TunnelConnection& tunnel,
                            remote_desktop::session::RemoteDesktopSession& session) {
    remote_desktop::session::Hooks hooks = remote_desktop::cursor::CursorTransportHooks(session, threads);
    remote_desktop::clipboard::AddClipboardHooks(hooks, tunnel, clipboards);
    return hooks;
  };
  remote_desktop::session::InstallRemoteDesktop(features, std::move(remoteDesktop));
  // Remote users run shell commands in their tunnel's console session.
  features.Console = tunnel::console_channel::Factory(executors.blocking());
  // Recovery sessions answer one request on their recovery channel.
  local_admin_recovery::InstallLocalAdminRecovery(features);
  // And the terminal, whose tasks run on the process's joiner and whose
  // shells start through the process's launcher.
  tunnel::terminal_control::InstallTerminal(features, executors.threads(), context.launcher());
  // Users with a file-transfer right browse and change the device's files.
  features.FileTransfer = file_transfer::feature::Factory(&file_transfer::commands::NewCommandHandler,
                                                          executors.blocking(), &executors.threads());
  // The direct tunnels of "/signaling" carry the same parts and share the
  // sessions' stream registry.
  auto streams = std::make_shared<tunnel::streams::Streams>();
  c.directTunnel =
      direct_tunnels::Factory(executors.io(), executors.media(), context.sharedClock(), features, streams);
  c.webrtc = tunnel_sessions::Factory(executors.io(), executors.media(), context.sharedClock(),
                                      std::move(features), streams);
  // Tunnels read the runtime log (the core binds it to its log capture).
  c.runtimeLogs = std::make_shared<app::runtime_log_channel::RuntimeLogChannel>();
  // The cloud wakes the device through its MQTT broker.
  c.mqtt = std::make_shared<mqtt_link::Link>();
  // Local discovery: the answers to other runtimes' searches and the search
  // for them, on the process's executors.
  c.discovery = discovery::Factory();
  // The host scan runs nmap through the process's launcher.
  c.hostScan = host_scan::Factory(context.launcher());
  c.serviceManager = extras.serviceManager;
  // Abandoned staged uploads go after a week; the update helper leaves the
  // registry to the runtime it updates.
  if (!foundation::utils::IsUpdateHelperProcess())
    c.uploadRetention = upload_retention::Factory(executors.threads(), context.sharedClock());
  // The task manager's tunnel commands read the live preferences; a reboot
  // ends the process through its stop signal.
  c.taskManager = app::task_manager::New({.preferences = context.preferences(),
                                          .stopChan = &context.stopSignal(),
                                          .clock = context.sharedClock()});
  if (extras.AddCoreComponents) extras.AddCoreComponents(c);
  return c;
}

Result<std::unique_ptr<Runtime>> Runtime::New(ProcessValues values, const Extras& extras) {
  const foundation::setup::Setup& setup = *values.setup;
  const auto inData = [&setup](std::string_view file) {
    return (std::filesystem::path(setup.DataPath) / std::string(file)).string();
  };
  runtime_context::Records records{
      .application = std::move(values.application),
      .setup = values.setup,
      .preferences = std::make_shared<foundation::preferences::Preferences>(
          foundation::preferences::Preferences::New(inData(foundation::preferences::kPreferencesFileName))),
      .device = std::make_shared<foundation::device::Device>(inData(foundation::device::kDeviceFileName)),
      .features =
          std::make_shared<foundation::features::Features>(inData(foundation::features::kFeaturesFileName)),
      .staticFiles = std::move(values.staticFiles),
  };
  if (values.overridePreferences) LUMORA_TRY(values.overridePreferences(*records.preferences));

  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->context_.emplace(runtime_context::RuntimeContext::Members{
      .executors = &runtime->executors_,
      .clock = foundation::clock::SystemClock(),
      .launcher = &platform::process_launcher::SystemLauncher(),
      .random = [](std::size_t n) { return foundation::crypto::GenerateRandomBytes(n); },
      .records = std::move(records),
      .role = values.role,
      .stop = values.stop,
      .waitGroup = &runtime->waitGroup_,
  });
  auto built = app::App::New(*runtime->context_, CoreComponents(*runtime->context_, extras));
  if (!built) return std::move(built).error();
  runtime->core_ = std::move(built).value();
  return runtime;
}

Runtime::~Runtime() { Stop(); }

void Runtime::StartWebServers() {
  if (context_->preferences()->WebServerEnabled) core_->StartWebServers();
}

void Runtime::Wait() { waitGroup_.Wait(); }

void Runtime::Stop() {
  if (std::exchange(stopped_, true)) return;
  // The core takes itself off the wait group once its shutdown has run;
  // the executors' threads are joined once it is gone.
  core_.reset();
  executors_.Stop();
}

// The blocking pool of the privileged operations in a helper process.
constexpr int kPrivilegedOperationThreads = 4;
constexpr std::size_t kPrivilegedOperationQueue = 256;

Status StartPrivilegedRpcServer(boost::asio::io_context& io, const std::string& port, const Extras& extras) {
  // The operations this process serves, registered once.
  static const Status registered = RegisterPrivilegedOperations(privileged::rpc::Handlers(), extras);
  if (!registered) return registered;
  // The helper processes (the privileged helper, the service supervisor)
  // have io threads of their own and no blocking pool: the operations get
  // this one, made once and kept to the process's end, like the servers
  // the instance keeps.
  static foundation::io_threads::BoundedBlockingPool operations(kPrivilegedOperationThreads,
                                                                kPrivilegedOperationQueue);
  return privileged::rpc::InitServer(io, operations, port);
}

void StopPrivilegedRpcServer() {
  if (Status st = privileged::rpc::Stop(); !st) {
    foundation::logger::Info("Unable to stop the privileged RPC helper");
    foundation::logger::Error(st.error());
  }
}

}  // namespace lumora::app::composition
