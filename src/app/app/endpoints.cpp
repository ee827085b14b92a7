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

bool App::EndpointTasks::Start(std::function<void()> fn, Length length) {
  return app_.StartTask(std::move(fn), length == Length::kFinite ? TaskLength::kFinite : TaskLength::kLong);
}

std::shared_ptr<void> App::EndpointTasks::Hold() { return app_.HoldTask(); }

std::stop_token App::EndpointTasks::Context() const { return app_.Context(); }

void App::InitEndpoints() {
  terminal_ = std::make_unique<terminal_socket::TerminalEndpoint>(*Preferences_, accessControl_.get(),
                                                                  endpointTasks_);
  command_ = std::make_unique<command::CommandEndpoint>(
      command::Config{
          .access = accessControl_.get(), .stopChan = stopChan_, .restartDelay = options_.restartDelay},
      commandActions_, endpointTasks_, context_.clock());
  preferences_ = std::make_unique<preferences_endpoint::PreferencesEndpoint>(
      preferences_endpoint::Config{.preferences = *Preferences_,
                                   .access = accessControl_.get(),
                                   .features = Features_,
                                   .rules = components_.networkRules.get(),
                                   .setupRpcPort = Setup_->RpcPort,
                                   .setupUdpBroadcastPort = Setup_->UdpBroadcastPort,
                                   .writers = preferencesMu_},
      preferencesHost_);
  device_ = std::make_unique<device_status::DeviceEndpoint>(
      device_status::Config{.access = accessControl_.get(),
                            .inventory = components_.network.get(),
                            .rules = components_.networkRules.get(),
                            .serviceExists = serviceExists_,
                            .setupRpcPort = Setup_->RpcPort,
                            .setupUdpBroadcastPort = Setup_->UdpBroadcastPort},
      deviceSource_, context_.clock());
  signaling_ = std::make_unique<signaling_endpoint::SignalingEndpoint>(
      signaling_endpoint::Config{.access = accessControl_.get(),
                                 .makeTunnel = components_.directTunnel,
                                 .limits = components_.directSessionLimits.get()},
      signalingHost_, endpointTasks_);
  console_ = std::make_unique<console_endpoint::ConsoleEndpoint>(*Preferences_, accessControl_.get(),
                                                                 endpointTasks_);
  taskManager_ = std::make_unique<task_manager_routes::TaskManagerEndpoints>(*Preferences_,
                                                                             accessControl_.get(), stopChan_);
}

// -------------------------------------------------------- "/task-manager"

void App::TaskManagerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  taskManager_->List(w, r);
}

void App::TaskManagerKillHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  taskManager_->Kill(w, r);
}

void App::TaskManagerRebootHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  taskManager_->Reboot(w, r);
}

Status App::rebootDevice() { return taskManager_->RebootDevice(); }

// ------------------------------------------------------------- "/console"

void App::ConsoleHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  console_->ServeHTTP(w, r);
}

// ----------------------------------------------------------- "/signaling"

void App::SignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  signaling_->ServeHTTP(w, r);
}

void App::LocalSignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  signaling_->ServeLocalHTTP(w, r);
}

signaling_endpoint::TunnelSettings App::SignalingHost::Settings(bool withGateways) {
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

std::int64_t App::SignalingHost::AddDirectSession(std::string_view peer, std::function<void()> close) {
  return app_.addTrayDirectSession(peer, std::move(close));
}

void App::SignalingHost::UpdateDirectSession(std::int64_t id, bool connected) {
  app_.updateTrayDirectSession(id, connected);
}

void App::SignalingHost::RemovePendingDirectSession(std::int64_t id) {
  app_.removePendingTrayDirectSession(id);
}

bool App::SignalingHost::LocalBrowserAllowed(const webserver::http::Request& r) {
  // The port is read at each request: the server may have moved to another
  // free port when it started.
  const int port = app_.localWebServer_ ? app_.localWebServer_->RealPort() : 0;
  return webserver::browser_trust::browserClientRequestAllowed(r, port, app_.browserClientToken_);
}

// -------------------------------------------------------------- "/device"

void App::DeviceHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  device_->ServeHTTP(w, r);
}

device_status::Records App::DeviceSource::Copy(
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

std::string App::DeviceSource::Version() { return app_.currentVersion_; }

std::string App::DeviceSource::Platform() { return app_.application_.version.Platform; }

device_status::UpdateView App::DeviceSource::Updates() {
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

nlohmann::ordered_json App::DeviceSource::VpnStatus() { return app_.vpnRuntimeStatus(); }

std::size_t App::DeviceSource::ControlConnections() { return app_.controlConnectionCount(); }

std::string App::DeviceSource::SystemInfo() { return app_.SystemInfo(); }

// --------------------------------------------------------- "/preferences"

void App::PreferencesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  preferences_->ServeHTTP(w, r);
}

Status App::PreferencesHost::PutSecret(std::string_view name, std::string_view plaintext) {
  if (!app_.accessControl_) return Fail(std::string(kLocalAccessControlUnavailable));
  return app_.accessControl_->PutSecret(name, plaintext);
}

bool App::PreferencesHost::WithDeviceKey(const std::function<bool(const std::string& key)>& write) {
  std::lock_guard keyLock(app_.secretKeyMu_);
  std::string key;
  {
    std::lock_guard lock(app_.deviceMu_);
    key = app_.Device_->SecretKey;
  }
  return write(key);
}

std::vector<std::int64_t> App::PreferencesHost::HeldPorts() {
  std::vector<std::int64_t> held;
  if (app_.webServer_) held.push_back(app_.webServer_->RealPort());
  if (app_.localWebServer_) held.push_back(app_.localWebServer_->RealPort());
  return held;
}

void App::PreferencesHost::SetUpdaterChannel(const std::string& channel) {
  if (app_.updater_) app_.updater_->SetChannel(channel);
}

// ------------------------------------------------------------- "/command"

void App::CommandHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  command_->ServeHTTP(w, r);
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

Status App::CommandActions::InstallService() {
  return app_.runServiceCommandWithElevation(kServiceInstall,
                                             [this] { return app_.installServiceLocally(); });
}

Status App::CommandActions::UninstallService() {
  return app_.runServiceCommandWithElevation(kServiceUninstall,
                                             [this] { return app_.uninstallServiceLocally(); });
}

Result<bool> App::CommandActions::RepairCertificates() { return app_.RepairCertificates({}); }

std::function<void()> App::CommandActions::Restarter() {
  std::shared_ptr<Updater> updater = app_.updater_;
  if (!updater) return {};
  return [updater] { updater->Restart(); };
}

bool App::CommandActions::HasHostScan() { return app_.hostScan_ != nullptr; }

Status App::CommandActions::DiscoverDevices(const std::vector<std::string>& interfaceNames) {
  std::shared_ptr<HostScan> scan = app_.hostScan_;
  if (!scan) return Fail("the host scan is not available in this build");
  return scan->DiscoverDevices(interfaceNames);
}

void App::CommandActions::StopDiscoverDevices() {
  if (app_.hostScan_) app_.hostScan_->StopDiscoverDevices();
}

bool App::CommandActions::HasNearRuntimeSearch() { return app_.UdpBroadcast_ != nullptr; }

Status App::CommandActions::SearchNearRuntimes() {
  if (!app_.UdpBroadcast_) return Fail("the near-runtime search is not available in this build");
  return app_.UdpBroadcast_->SearchNearRuntimes();
}

void App::CommandActions::StopSearchNearRuntimes() {
  if (app_.UdpBroadcast_) app_.UdpBroadcast_->StopSearch();
}

// ------------------------------------------------------------ "/terminal"

void App::TerminalHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  terminal_->ServeHTTP(w, r);
}

bool App::beginTerminalSession() { return terminal_->BeginSession(); }

void App::endTerminalSession() { terminal_->EndSession(); }

}  // namespace lumora::app
