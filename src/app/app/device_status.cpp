// GET "/device": the web interface's main read of the runtime. One JSON
// object with the preferences, the feature and build flags, the general
// runtime status and the device section, each part (and each preference
// key) only as far as the caller's capabilities reach.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/detail/device_view.hpp"
#include "app/app/ports.hpp"
#include "app/app/records.hpp"
#include "foundation/build_tags/build_tags.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {

namespace detail {

namespace {

template <typename T>
void ReadMember(const nlohmann::json& j, const char* name, T& field) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

}  // namespace

void from_json(const nlohmann::json& j, DeviceData& d) {
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "device data is not an object", &j);
  ReadMember(j, "typeCode", d.typeCode);
  ReadMember(j, "firstAccess", d.firstAccess);
  ReadMember(j, "lastAccess", d.lastAccess);
  ReadMember(j, "version", d.version);
  ReadMember(j, "lastIpv4", d.lastIpv4);
  ReadMember(j, "registrationTime", d.registrationTime);
  ReadMember(j, "vpnConnectionTime", d.vpnConnectionTime);
  ReadMember(j, "webrtcConnectionTime", d.webrtcConnectionTime);
  ReadMember(j, "firstVpnConnection", d.firstVpnConnection);
  ReadMember(j, "firstVpnDisconnection", d.firstVpnDisconnection);
  ReadMember(j, "firstWebrtcConnection", d.firstWebrtcConnection);
  ReadMember(j, "firstWebrtcDisconnection", d.firstWebrtcDisconnection);
  ReadMember(j, "lastVpnConnection", d.lastVpnConnection);
  ReadMember(j, "lastVpnDisconnection", d.lastVpnDisconnection);
  ReadMember(j, "lastWebrtcConnection", d.lastWebrtcConnection);
  ReadMember(j, "lastWebrtcDisconnection", d.lastWebrtcDisconnection);
  ReadMember(j, "vpnConnectionsAmount", d.vpnConnectionsAmount);
  ReadMember(j, "webrtcConnectionsAmount", d.webrtcConnectionsAmount);
  ReadMember(j, "lastGeo", d.lastGeo);
  ReadMember(j, "systemInfo", d.systemInfo);
  ReadMember(j, "networkInterfaces", d.networkInterfaces);
}

nlohmann::ordered_json DeviceStructJSON(std::int32_t id, const std::optional<std::string>& password,
                                        bool logged, const DeviceData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  if (password && !password->empty()) j["password"] = *password;
  j["logged"] = logged;
  j["typeCode"] = d.typeCode;
  j["firstAccess"] = d.firstAccess;
  j["lastAccess"] = d.lastAccess;
  j["version"] = d.version;
  j["lastIpv4"] = d.lastIpv4;
  j["registrationTime"] = d.registrationTime;
  j["vpnConnectionTime"] = d.vpnConnectionTime;
  j["webrtcConnectionTime"] = d.webrtcConnectionTime;
  j["firstVpnConnection"] = d.firstVpnConnection;
  j["firstVpnDisconnection"] = d.firstVpnDisconnection;
  j["firstWebrtcConnection"] = d.firstWebrtcConnection;
  j["firstWebrtcDisconnection"] = d.firstWebrtcDisconnection;
  j["lastVpnConnection"] = d.lastVpnConnection;
  j["lastVpnDisconnection"] = d.lastVpnDisconnection;
  j["lastWebrtcConnection"] = d.lastWebrtcConnection;
  j["lastWebrtcDisconnection"] = d.lastWebrtcDisconnection;
  j["vpnConnectionsAmount"] = d.vpnConnectionsAmount;
  j["webrtcConnectionsAmount"] = d.webrtcConnectionsAmount;
  j["lastGeo"] = d.lastGeo;
  j["systemInfo"] = d.systemInfo;
  j["networkInterfaces"] = d.networkInterfaces;
  return j;
}

bool SecretsShown(AccessControl& access, const foundation::preferences::Values& preferences) {
  if (access.HasStore()) return true;
  return preferences.SettingsRequireAuth &&
         !foundation::text::TrimSpace(preferences.SettingsPassword).empty();
}

bool OpenEndpoint(AccessControl* access, std::string_view path,
                  std::initializer_list<std::string_view> methods, webserver::http::ResponseWriter& w,
                  webserver::http::Request& r) {
  namespace hp = webserver::handler_pattern;
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(path, w, r, methods)) return false;
  if (access == nullptr) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return false;
  }
  return hp::verifyMiddleware(access->Gate(), w, r).has_value();
}

}  // namespace detail

namespace {

namespace hp = webserver::handler_pattern;
namespace nr = foundation::network_records;
namespace prefs = foundation::preferences;
using nlohmann::ordered_json;

constexpr std::string_view kDevicePath = "/device";
constexpr std::string_view kErrorGettingInterfaces = "Error getting network interfaces";
constexpr std::string_view kErrorReadingNtpState = "Error reading NTP state from system";
constexpr std::string_view kNoInventory = "network inventory is not available in this build";
constexpr std::string_view kNoNetworkRules = "network rules are not available in this build";
constexpr std::string_view kTimezoneFile = "/etc/timezone";
constexpr std::string_view kNtpDefaultMode = "manual";
constexpr std::string_view kNtpManagedBackend = "chrony";

// The capabilities that decide what a caller of "/device" sees, each tested
// once per request.
struct Rights {
  bool runtimeStatusView = false;
  bool vpnUse = false;
  bool remoteDesktopView = false;
  bool remoteConsoleUse = false;
  bool taskManagerView = false;
  bool vncGatewayUse = false;
  bool rdpGatewayUse = false;
  bool webBookmarkUse = false;
  bool runtimeUpdateManage = false;
  bool deviceManage = false;
  bool connectionsDisconnect = false;
  bool connectionsManage = false;
  bool networkManage = false;
  bool routingManage = false;
  bool connectionResourcesManage = false;
  bool systemSettingsManage = false;
  bool runtimeServiceManage = false;
  bool developerManage = false;
};

Rights ReadRights(AccessControl& access, const webserver::http::Request& r) {
  auto allowed = [&](std::string_view code) { return access.RequestAllowed(r, code); };
  return Rights{
      .runtimeStatusView = allowed(detail::kRuntimeStatusView),
      .vpnUse = allowed("vpn.use"),
      .remoteDesktopView = allowed("remote-desktop.view"),
      .remoteConsoleUse = allowed("remote-console.use"),
      .taskManagerView = allowed("task-manager.view"),
      .vncGatewayUse = allowed("vnc-gateway.use"),
      .rdpGatewayUse = allowed("rdp-gateway.use"),
      .webBookmarkUse = allowed("web-bookmark.use"),
      .runtimeUpdateManage = allowed("runtime-update.manage"),
      .deviceManage = allowed(detail::kDeviceManage),
      .connectionsDisconnect = allowed("connections.disconnect"),
      .connectionsManage = allowed("connections.manage"),
      .networkManage = allowed("network.manage"),
      .routingManage = allowed("routing.manage"),
      .connectionResourcesManage = allowed(detail::kConnectionResourcesManage),
      .systemSettingsManage = allowed("system-settings.manage"),
      .runtimeServiceManage = allowed("runtime-service.manage"),
      .developerManage = allowed("developer.manage"),
  };
}

// Which keys of the general section a caller gets: all of them with
// runtime.status.view, else the groups its capabilities grant.
struct GeneralKeys {
  bool full = false;
  bool service = false;      // serviceExists, vpnDriverReinstallAvailable
  bool connections = false;  // vpn, controlConnectionsAmount
  bool system = false;       // time and web server keys
  bool updates = false;      // version, platform and the update keys
  bool developer = false;    // debugMode, silentMode

  bool Any() const { return full || service || connections || system || updates || developer; }
};

GeneralKeys GeneralKeysFor(const Rights& rights) {
  if (rights.runtimeStatusView) return {.full = true};
  return {.service = rights.runtimeServiceManage,
          .connections = rights.connectionsDisconnect,
          .system = rights.systemSettingsManage,
          .updates = rights.runtimeUpdateManage || rights.developerManage,
          .developer = rights.developerManage};
}

// The values "/device" takes from the shared records in one consistent
// copy (see DeviceHandler).
struct SharedCopy {
  prefs::Values preferences;
  std::int32_t deviceId = 0;
  std::string devicePassword;
  std::string secretKey;
  bool logged = false;
  bool dhcpServer = false;
  bool ntpServer = false;
  bool apn = false;
  bool discoverDevices = false;
  int webServerPort = 0;
  std::string localWebUiUrl;
  int localWebServerPort = 0;
  // The inventory's entries shown as VPN interfaces by interface name, in
  // ascending order of names.
  std::vector<std::pair<std::string, nr::NetworkInterface>> vpnInterfaces;
};

// The time service as "/device" reports it.
struct NtpView {
  std::vector<std::string> servers;
  std::string mode{kNtpDefaultMode};
  std::string backend;
  bool managed = false;
};

NtpView ReadNtp(NetworkRules* rules) {
  NtpView view;
  Result<NtpState> state =
      rules != nullptr ? rules->GetNtpState() : Result<NtpState>(Fail(std::string(kNoNetworkRules)));
  if (!state) {
    foundation::logger::Info(kErrorReadingNtpState);
    foundation::logger::Error(state.error());
    return view;
  }
  view.servers = std::move(state->clientServers);
  view.mode = std::move(state->clientMode);
  view.backend = std::move(state->backend);
  view.managed = view.backend == kNtpManagedBackend;
  return view;
}

// The system's time zone name: the trimmed first line of "/etc/timezone",
// the empty text when it cannot be read.
std::string ReadTimezone() {
  std::ifstream file{std::string(kTimezoneFile)};
  if (!file) return "";
  std::ostringstream content;
  content << file.rdbuf();
  return std::string(foundation::text::TrimSpace(content.str()));
}

// "2024-03-05T14:07:09" in local time.
std::string LocalDateAndTime(TimePoint now) {
  const std::time_t t = WallClock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::vector<std::string> SplitAtBar(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = text.find(prefs::kListSeparator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

template <typename T>
ordered_json ListJSON(std::string_view text, Result<T> (*reader)(std::string_view)) {
  ordered_json out = ordered_json::array();
  for (T& item : prefs::ParseList(text, reader)) out.push_back(std::move(item));
  return out;
}

template <typename Gateway>
ordered_json GatewaysJSON(std::vector<Gateway> gateways, bool withCredentials) {
  ordered_json out = ordered_json::array();
  for (Gateway& gateway : gateways) {
    if (!withCredentials) gateway.Credentials = {};
    out.push_back(std::move(gateway));
  }
  return out;
}

ordered_json VpnInterfacesJSON(const std::vector<std::pair<std::string, nr::NetworkInterface>>& interfaces,
                               std::string_view enabledText) {
  const std::vector<std::string> enabled = SplitAtBar(enabledText);
  ordered_json out = ordered_json::array();
  for (const auto& [name, iface] : interfaces) {
    ordered_json item = iface;
    item["enabled"] = std::find(enabled.begin(), enabled.end(), name) != enabled.end();
    out.push_back(std::move(item));
  }
  return out;
}

// The "preferences" section: the keys of the preferences record that the
// caller's capabilities grant, in the record's order. The two passwords are
// never part of it.
ordered_json PreferencesJSON(const Rights& rights, const SharedCopy& copy, const std::optional<NtpView>& ntp,
                             bool credentialsShown) {
  const prefs::Values& p = copy.preferences;
  const bool console = rights.remoteConsoleUse || rights.taskManagerView;
  ordered_json j = ordered_json::object();
  if (rights.connectionsManage) j["connectionsEnabled"] = p.ConnectionsEnabled;
  if (rights.connectionsManage || rights.vpnUse) j["vpnEnabled"] = p.VpnEnabled;
  if (rights.vpnUse || rights.networkManage)
    j["vpnNetworkInterfaces"] = VpnInterfacesJSON(copy.vpnInterfaces, p.VpnEnabledNetworkInterfaces);
  if (rights.routingManage) {
    j["vpnManualRoutes"] = ListJSON(p.VpnManualRoutes, &prefs::ParseManualRoute);
    j["vpnWhitelistRanges"] = ListJSON(p.VpnWhitelistRanges, &prefs::ParseWhitelistRange);
  }
  if (rights.webBookmarkUse || rights.connectionResourcesManage)
    j["vpnWebBookmarks"] = ListJSON(p.VpnWebBookmarks, &prefs::ParseWebBookmark);
  if (rights.routingManage) {
    j["firewallPortForwardings"] = ListJSON(p.FirewallPortForwardings, &prefs::ParsePortForwarding);
    j["firewallOneToOneNatRules"] = ListJSON(p.FirewallOneToOneNatRules, &prefs::ParseOneToOneNatRule);
    j["firewallGatewayRoutes"] = ListJSON(p.FirewallGatewayRoutes, &prefs::ParseGatewayRoute);
  }
  if (rights.connectionsManage || rights.remoteDesktopView) {
    j["webrtcEnabled"] = p.WebrtcEnabled;
    j["remoteDesktopInteraction"] = p.RemoteDesktopInteraction;
  }
  if (rights.connectionsManage || console) j["remoteConsoleEnabled"] = p.RemoteConsoleEnabled;
  // Users of the gateways see them without their credentials; only those
  // who manage them get the passwords (in clear, as the list reader gives
  // them).
  if (rights.vncGatewayUse || rights.connectionResourcesManage) {
    j["firewallVncGateways"] = GatewaysJSON(prefs::ParseVncGatewayList(p.FirewallVncGateways, copy.secretKey),
                                            credentialsShown && rights.connectionResourcesManage);
  }
  if (rights.rdpGatewayUse || rights.connectionResourcesManage) {
    j["firewallRdpGateways"] = GatewaysJSON(prefs::ParseRdpGatewayList(p.FirewallRdpGateways, copy.secretKey),
                                            credentialsShown && rights.connectionResourcesManage);
  }
  if (rights.systemSettingsManage) {
    j["webServerPort"] = p.WebServerPort;
    j["localWebServerPort"] = p.LocalWebServerPort;
    j["rpcPort"] = p.RpcPort;
    j["udpBroadcastPort"] = p.UdpBroadcastPort;
  }
  if (console) j["settingsRequireAuth"] = p.SettingsRequireAuth;
  if (rights.networkManage) j["mobileDataApn"] = p.MobileDataApn;
  if (rights.systemSettingsManage && ntp) {
    j["ntpClientServers"] = ntp->servers;
    j["ntpClientMode"] = ntp->mode;
    j["ntpServerEnabled"] = p.NtpServerEnabled;
    j["ntpBackend"] = ntp->backend;
    j["ntpServerManaged"] = ntp->managed;
  }
  if (rights.networkManage) {
    j["dhcpServerEnabled"] = p.DhcpServerEnabled;
    j["dhcpServerRules"] = ListJSON(p.DhcpServerRules, &prefs::ParseDhcpServerRule);
    j["dhcpServerReservations"] = ListJSON(p.DhcpServerReservations, &prefs::ParseDhcpServerReservation);
  }
  if (rights.systemSettingsManage) {
    j["autoRebootEnabled"] = p.AutoRebootEnabled;
    j["autoRebootTime"] = p.AutoRebootTime;
  }
  if (rights.developerManage) {
    j["updaterChannel"] = p.UpdaterChannel;
    j["developerModeEnabled"] = p.DeveloperModeEnabled;
  }
  return j;
}

}  // namespace

void App::DeviceHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!detail::OpenEndpoint(accessControl_.get(), kDevicePath, {"GET"}, w, r)) return;
  AccessControl& access = *accessControl_;

  Result<std::map<std::string, nr::NetworkInterface>> inventory =
      components_.network
          ? components_.network->GetInterfaces()
          : Result<std::map<std::string, nr::NetworkInterface>>(Fail(std::string(kNoInventory)));
  if (!inventory) {
    foundation::logger::Info(kErrorGettingInterfaces);
    foundation::logger::Error(inventory.error());
    webserver::http::Error(w, kErrorGettingInterfaces, 500);
    return;
  }

  const Rights rights = ReadRights(access, r);
  const GeneralKeys general = GeneralKeysFor(rights);

  // One consistent view of the shared records: the preferences writer holds
  // preferencesMu_ exclusively for its whole request, and secretKeyMu_
  // keeps the gateway lists together with the key they were written under.
  // Order: preferencesMu_, secretKeyMu_, deviceMu_ (then the preferences
  // record's own lock, the innermost). Only copies are made here; the
  // parsing and every call out happen after the locks are released.
  SharedCopy copy;
  {
    std::shared_lock preferencesLock(preferencesMu_);
    std::lock_guard keyLock(secretKeyMu_);
    copy.preferences = Preferences_->Snapshot();
    {
      std::lock_guard deviceLock(deviceMu_);
      copy.deviceId = Device_->Id;
      copy.devicePassword = Device_->Password;
      copy.secretKey = Device_->SecretKey;
    }
    copy.logged = logged_.load();
    copy.dhcpServer = Features_->DhcpServer;
    copy.ntpServer = Features_->NtpServer;
    copy.apn = Features_->Apn;
    copy.discoverDevices = Features_->DiscoverDevices;
    if (webServer_) {
      copy.webServerPort = webServer_->RealPort();
      copy.localWebUiUrl = webServer_->LocalUIURL();
    }
    if (localWebServer_) copy.localWebServerPort = localWebServer_->RealPort();
    if (rights.vpnUse || rights.networkManage) {
      // The inventory's map is in ascending byte order of names.
      for (auto& [name, iface] : *inventory) {
        if (name == Setup_->TapDevice || !isNotHiddenNetworkInterfaces(name)) continue;
        copy.vpnInterfaces.emplace_back(name, std::move(iface));
      }
    }
  }

  const bool secretsShown = detail::SecretsShown(access, copy.preferences);
  std::optional<NtpView> ntp;
  if (rights.systemSettingsManage) ntp = ReadNtp(components_.networkRules.get());

  ordered_json reply = ordered_json::object();
  reply["buildTags"] = foundation::build_tags::Current();

  if (general.full || rights.deviceManage) {
    std::optional<std::string> password;
    if (rights.deviceManage && secretsShown) password = copy.devicePassword;
    reply["device"] = detail::DeviceStructJSON(copy.deviceId, password, copy.logged, {});
  }

  reply["features"] = ordered_json{{"dhcpServer", copy.dhcpServer},
                                   {"ntpServer", copy.ntpServer},
                                   {"apn", copy.apn},
                                   {"discoverDevices", copy.discoverDevices}};

  if (general.Any()) {
    const bool full = general.full;
    ordered_json g = ordered_json::object();
    if (full || general.updates) {
      g["version"] = currentVersion_;
      std::string platform = application_.version.Platform;
      std::replace(platform.begin(), platform.end(), '/', ' ');
      g["platform"] = std::move(platform);
    }
    if (full || general.system) g["dateAndTime"] = LocalDateAndTime(Now());
    if (full || general.updates) {
      const UpdateCheckSnapshot snapshot = updateCheckSnapshot();
      std::map<std::string, std::string> releases;
      for (const auto& [channel, release] : snapshot.available) releases[channel] = release.Version;
      std::string latestChannel;
      std::string latestVersion;
      if (updater_ && !snapshot.available.empty()) {
        const auto latest = updater_->GetLatest(snapshot.available);
        if (const auto it = releases.find(latest.first); it != releases.end()) {
          latestChannel = latest.first;
          latestVersion = it->second;
        }
      }
      const std::optional<UpdateResult> last = latestUpdateResult();
      g["updateCompatibility"] = UpdateCompatibility();
      if (!full || !latestVersion.empty()) g["updateVersion"] = latestVersion;
      g["updateRelease"] = ordered_json{{"channel", latestChannel}, {"version", latestVersion}};
      if (!full || !releases.empty()) g["updateReleases"] = releases;
      if (full) g["updateCheck"] = snapshot.status;
      if (last) {
        g["lastUpdateResult"] = *last;
      } else if (!full) {
        g["lastUpdateResult"] = nullptr;
      }
    }
    if (full || general.connections) {
      g["vpn"] = vpnRuntimeStatus();
      g["controlConnectionsAmount"] = controlConnectionCount();
    }
    if (full) g["systemInfo"] = SystemInfo();
    if (full || general.service) {
      g["serviceExists"] = serviceExists_;
      g["vpnDriverReinstallAvailable"] = false;
    }
    if (full || general.system) {
      g["timezone"] = ReadTimezone();
      g["webServerPort"] = copy.webServerPort;
      if (!full || !copy.localWebUiUrl.empty()) g["localWebUiUrl"] = copy.localWebUiUrl;
      g["localWebServerPort"] = copy.localWebServerPort;
      g["configuredWebServerPort"] = copy.preferences.WebServerPort;
      g["configuredLocalWebServerPort"] = copy.preferences.LocalWebServerPort;
      g["configuredRpcPort"] = configuredPreferencePort(copy.preferences.RpcPort, Setup_->RpcPort);
      g["configuredUdpBroadcastPort"] =
          configuredPreferencePort(copy.preferences.UdpBroadcastPort, Setup_->UdpBroadcastPort);
    }
    if (full || general.developer) {
      g["debugMode"] = foundation::logger::DebugEnabled();
      g["silentMode"] = foundation::logger::SilentEnabled();
    }
    reply["general"] = std::move(g);
  }

  reply["preferences"] = PreferencesJSON(rights, copy, ntp, secretsShown);
  hp::writeJSONResult(w, reply);
}

}  // namespace lumora::app
