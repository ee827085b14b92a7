// The App's endpoint components: what they are built from, and the App's
// methods that forward to them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/detail/endpoints.hpp"
#include "app/command/command.hpp"
#include "app/console_endpoint/console_endpoint.hpp"
#include "app/device_status/device_status.hpp"
#include "app/preferences_endpoint/preferences_endpoint.hpp"
#include "app/signaling_endpoint/signaling_endpoint.hpp"
#include "app/task_manager_routes/task_manager_routes.hpp"
#include "app/terminal_socket/terminal_socket.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/setup/setup.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

constexpr std::string_view kTypeCertificatesGenerated = "certificatesGenerated";
constexpr std::string_view kServiceInstall = "install";
constexpr std::string_view kServiceUninstall = "uninstall";

}  // namespace

bool App::Endpoints::EndpointTasks::Start(std::function<void()> fn, Length length) {
  return app_.StartTask(std::move(fn), length == Length::kFinite ? TaskLength::kFinite : TaskLength::kLong);
}

std::shared_ptr<void> App::Endpoints::EndpointTasks::Hold() { return app_.HoldTask(); }

std::stop_token App::Endpoints::EndpointTasks::Context() const { return app_.Context(); }

App::Endpoints::Endpoints(App& app)
    : tasks(app),
      commandActions(app),
      preferencesHost(app),
      deviceSource(app),
      signalingHost(app),
      terminal(*app.Preferences_, app.accessControl_.get(), tasks, app.context_.launcher()),
      command(command::Config{.access = app.accessControl_.get(),
                              .stopChan = app.stopChan_,
                              .restartDelay = app.options_.restartDelay},
              commandActions, tasks, app.context_.clock(), app.context_.launcher()),
      preferences(preferences_endpoint::Config{.preferences = *app.Preferences_,
                                               .access = app.accessControl_.get(),
                                               .features = app.Features_,
                                               .rules = app.components_.networkRules.get(),
                                               .setupRpcPort = app.Setup_->RpcPort,
                                               .setupUdpBroadcastPort = app.Setup_->UdpBroadcastPort,
                                               .writers = app.preferencesMu_},
                  preferencesHost),
      device(device_status::Config{.access = app.accessControl_.get(),
                                   .inventory = app.components_.network.get(),
                                   .rules = app.components_.networkRules.get(),
                                   .serviceExists = app.serviceExists_,
                                   .setupRpcPort = app.Setup_->RpcPort,
                                   .setupUdpBroadcastPort = app.Setup_->UdpBroadcastPort},
             deviceSource, app.context_.clock()),
      signaling(signaling_endpoint::Config{.access = app.accessControl_.get(),
                                           .makeTunnel = app.components_.directTunnel,
                                           .limits = app.components_.directSessionLimits.get()},
                signalingHost, tasks),
      console(*app.Preferences_, app.accessControl_.get(), tasks, app.context_.launcher(),
              app.context_.clock()),
      taskManager(*app.Preferences_, app.accessControl_.get(), app.stopChan_, app.context_.clock()) {}

void App::InitEndpoints() { endpoints_ = std::make_unique<Endpoints>(*this); }

// -------------------------------------------------------- "/task-manager"

void App::TaskManagerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->taskManager.List(w, r);
}

void App::TaskManagerKillHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->taskManager.Kill(w, r);
}

void App::TaskManagerRebootHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->taskManager.Reboot(w, r);
}

Status App::rebootDevice() { return endpoints_->taskManager.RebootDevice(); }

// ------------------------------------------------------------- "/console"

void App::ConsoleHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->console.ServeHTTP(w, r);
}

// ----------------------------------------------------------- "/signaling"

void App::SignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->signaling.ServeHTTP(w, r);
}

void App::LocalSignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->signaling.ServeLocalHTTP(w, r);
}

signaling_endpoint::TunnelSettings App::Endpoints::SignalingHost::Settings(bool withGateways) {
  signaling_endpoint::TunnelSettings settings;
  // The lists with the key they were written under (see secretKeyMu_).
  std::lock_guard keyLock(app_.secretKeyMu_);
  app_.Preferences_->Read([&](const foundation::preferences::Values& p) {
    if (withGateways) {
      settings.vncGateways = p.FirewallVncGateways;
      settings.rdpGateways = p.FirewallRdpGateways;
    }
    settings.remoteDesktopInteraction = p.RemoteDesktopInteraction;
    settings.remoteConsoleEnabled = p.RemoteConsoleEnabled;
  });
  if (withGateways) {
    std::lock_guard lock(app_.deviceMu_);
    settings.secretKey = app_.Device_->SecretKey;
  }
  return settings;
}

std::int64_t App::Endpoints::SignalingHost::AddDirectSession(std::string_view peer,
                                                             std::function<void()> close) {
  return app_.addTrayDirectSession(peer, std::move(close));
}

void App::Endpoints::SignalingHost::UpdateDirectSession(std::int64_t id, bool connected) {
  app_.updateTrayDirectSession(id, connected);
}

void App::Endpoints::SignalingHost::RemovePendingDirectSession(std::int64_t id) {
  app_.removePendingTrayDirectSession(id);
}

bool App::Endpoints::SignalingHost::LocalBrowserAllowed(const webserver::http::Request& r) {
  // The port is read at each request: the server may have moved to another
  // free port when it started.
  const int port = app_.localWebServer_ ? app_.localWebServer_->RealPort() : 0;
  return webserver::browser_trust::browserClientRequestAllowed(r, port, app_.browserClientToken_);
}

// -------------------------------------------------------------- "/device"

void App::DeviceHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->device.ServeHTTP(w, r);
}

device_status::Records App::Endpoints::DeviceSource::Copy(
    std::map<std::string, foundation::network_records::NetworkInterface>& inventory, bool withVpnInterfaces) {
  // One consistent view of the shared records: the preferences writer holds
  // preferencesMu_ exclusively for its whole request, and secretKeyMu_
  // keeps the gateway lists together with the key they were written under.
  // Order: preferencesMu_, secretKeyMu_, deviceMu_ (then the preferences
  // record's own lock, the innermost).
  device_status::Records copy;
  std::shared_lock preferencesLock(app_.preferencesMu_);
  std::lock_guard keyLock(app_.secretKeyMu_);
  copy.preferences = app_.Preferences_->Snapshot();
  {
    std::lock_guard deviceLock(app_.deviceMu_);
    copy.deviceId = app_.Device_->Id;
    copy.devicePassword = app_.Device_->Password;
    copy.secretKey = app_.Device_->SecretKey;
  }
  copy.logged = app_.logged_.load();
  copy.dhcpServer = app_.Features_->DhcpServer;
  copy.ntpServer = app_.Features_->NtpServer;
  copy.apn = app_.Features_->Apn;
  copy.discoverDevices = app_.Features_->DiscoverDevices;
  if (app_.webServer_) {
    copy.webServerPort = app_.webServer_->RealPort();
    copy.localWebUiUrl = app_.webServer_->LocalUIURL();
  }
  if (app_.localWebServer_) copy.localWebServerPort = app_.localWebServer_->RealPort();
  if (withVpnInterfaces) {
    // The inventory's map is in ascending byte order of names.
    for (auto& [name, iface] : inventory) {
      if (name == app_.Setup_->TapDevice || !app_.isNotHiddenNetworkInterfaces(name)) continue;
      copy.vpnInterfaces.emplace_back(name, std::move(iface));
    }
  }
  return copy;
}

std::string App::Endpoints::DeviceSource::Version() { return app_.currentVersion_; }

std::string App::Endpoints::DeviceSource::Platform() { return app_.application_.version.Platform; }

device_status::UpdateView App::Endpoints::DeviceSource::Updates() {
  device_status::UpdateView view;
  const UpdateCheckSnapshot snapshot = app_.updateCheckSnapshot();
  for (const auto& [channel, release] : snapshot.available) view.releases[channel] = release.Version;
  if (app_.updater_ && !snapshot.available.empty()) {
    const auto latest = app_.updater_->GetLatest(snapshot.available);
    if (const auto it = view.releases.find(latest.first); it != view.releases.end()) {
      view.latestChannel = latest.first;
      view.latestVersion = it->second;
    }
  }
  const std::optional<UpdateResult> last = app_.latestUpdateResult();
  view.compatibility = app_.UpdateCompatibility();
  view.check = snapshot.status;
  if (last) view.lastResult = *last;
  return view;
}

nlohmann::ordered_json App::Endpoints::DeviceSource::VpnStatus() { return app_.vpnRuntimeStatus(); }

std::size_t App::Endpoints::DeviceSource::ControlConnections() { return app_.controlConnectionCount(); }

std::string App::Endpoints::DeviceSource::SystemInfo() { return app_.SystemInfo(); }

// --------------------------------------------------------- "/preferences"

void App::PreferencesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->preferences.ServeHTTP(w, r);
}

Status App::Endpoints::PreferencesHost::PutSecret(std::string_view name, std::string_view plaintext) {
  if (!app_.accessControl_) return Fail(std::string(kLocalAccessControlUnavailable));
  return app_.accessControl_->PutSecret(name, plaintext);
}

bool App::Endpoints::PreferencesHost::WithDeviceKey(
    const std::function<bool(const std::string& key)>& write) {
  std::lock_guard keyLock(app_.secretKeyMu_);
  std::string key;
  {
    std::lock_guard lock(app_.deviceMu_);
    key = app_.Device_->SecretKey;
  }
  return write(key);
}

std::vector<std::int64_t> App::Endpoints::PreferencesHost::HeldPorts() {
  std::vector<std::int64_t> held;
  if (app_.webServer_) held.push_back(app_.webServer_->RealPort());
  if (app_.localWebServer_) held.push_back(app_.localWebServer_->RealPort());
  return held;
}

void App::Endpoints::PreferencesHost::SetUpdaterChannel(const std::string& channel) {
  if (app_.updater_) app_.updater_->SetChannel(channel);
}

// ------------------------------------------------------------- "/command"

void App::CommandHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->command.ServeHTTP(w, r);
}

Result<bool> App::RepairCertificates(const std::vector<webserver::certificates::IpAddress>& extraIPs) {
  if (!webServer_) return Fail("the web server is not available");
  auto made = webServer_->GenerateCertificatesChangedForSubjects(false, {}, extraIPs);
  if (!made) return std::move(made).error();
  if (!*made) return false;
  // The pages reload the certificate they trust; a client that cannot take
  // the message is dropped by its own writer, never waited for here.
  const nlohmann::json message = {{"type", kTypeCertificatesGenerated}};
  for (const auto& client : webClientsSnapshot()) client->AsyncWriteJSON(message, nullptr);
  return true;
}

Status App::Endpoints::CommandActions::InstallService() {
  return app_.runServiceCommandWithElevation(kServiceInstall,
                                             [this] { return app_.installServiceLocally(); });
}

Status App::Endpoints::CommandActions::UninstallService() {
  return app_.runServiceCommandWithElevation(kServiceUninstall,
                                             [this] { return app_.uninstallServiceLocally(); });
}

Result<bool> App::Endpoints::CommandActions::RepairCertificates() { return app_.RepairCertificates({}); }

std::function<void()> App::Endpoints::CommandActions::Restarter() {
  std::shared_ptr<Updater> updater = app_.updater_;
  if (!updater) return {};
  return [updater] { updater->Restart(); };
}

bool App::Endpoints::CommandActions::HasHostScan() { return app_.hostScan_ != nullptr; }

Status App::Endpoints::CommandActions::DiscoverDevices(const std::vector<std::string>& interfaceNames) {
  std::shared_ptr<HostScan> scan = app_.hostScan_;
  if (!scan) return Fail("the host scan is not available in this build");
  return scan->DiscoverDevices(interfaceNames);
}

void App::Endpoints::CommandActions::StopDiscoverDevices() {
  if (app_.hostScan_) app_.hostScan_->StopDiscoverDevices();
}

bool App::Endpoints::CommandActions::HasNearRuntimeSearch() { return app_.UdpBroadcast_ != nullptr; }

Status App::Endpoints::CommandActions::SearchNearRuntimes() {
  if (!app_.UdpBroadcast_) return Fail("the near-runtime search is not available in this build");
  return app_.UdpBroadcast_->SearchNearRuntimes();
}

void App::Endpoints::CommandActions::StopSearchNearRuntimes() {
  if (app_.UdpBroadcast_) app_.UdpBroadcast_->StopSearch();
}

// ------------------------------------------------------------ "/terminal"

void App::TerminalHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  endpoints_->terminal.ServeHTTP(w, r);
}

bool App::beginTerminalSession() { return endpoints_->terminal.BeginSession(); }

void App::endTerminalSession() { endpoints_->terminal.EndSession(); }

}  // namespace lumora::app
