#include "app/device_status/device_status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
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

#include "app/device_status/device_view.hpp"
#include "app/preferences_endpoint/preferences_endpoint.hpp"
#include "foundation/build_tags/build_tags.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/text/text.hpp"
#include "netconfig/clock/clock.hpp"
#include "netconfig/network/inventory.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::device_status {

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

bool SecretsShown(endpoint::Access& access, const foundation::preferences::Values& preferences) {
  if (access.HasStore()) return true;
  return preferences.SettingsRequireAuth &&
         !foundation::text::TrimSpace(preferences.SettingsPassword).empty();
}

bool OpenEndpoint(endpoint::Access* access, std::string_view path,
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

// The codes in the order of Rights' members.
constexpr std::array<std::string_view, 18> kRightCodes = {
    kRuntimeStatusView,       "vpn.use",          "remote-desktop.view",      "remote-console.use",
    "task-manager.view",      "vnc-gateway.use",  "rdp-gateway.use",          "web-bookmark.use",
    "runtime-update.manage",  kDeviceManage,      "connections.disconnect",   "connections.manage",
    "network.manage",         "routing.manage",   kConnectionResourcesManage, "system-settings.manage",
    "runtime-service.manage", "developer.manage",
};

// All of them decided at once: one look at the store, not eighteen.
Rights ReadRights(endpoint::Access& access, const webserver::http::Request& r) {
  const std::vector<bool> held = access.RequestAllowedEach(r, kRightCodes);
  auto at = [&](std::size_t i) { return i < held.size() && held[i]; };
  return Rights{
      .runtimeStatusView = at(0),
      .vpnUse = at(1),
      .remoteDesktopView = at(2),
      .remoteConsoleUse = at(3),
      .taskManagerView = at(4),
      .vncGatewayUse = at(5),
      .rdpGatewayUse = at(6),
      .webBookmarkUse = at(7),
      .runtimeUpdateManage = at(8),
      .deviceManage = at(9),
      .connectionsDisconnect = at(10),
      .connectionsManage = at(11),
      .networkManage = at(12),
      .routingManage = at(13),
      .connectionResourcesManage = at(14),
      .systemSettingsManage = at(15),
      .runtimeServiceManage = at(16),
      .developerManage = at(17),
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

// The time service as "/device" reports it.
struct NtpView {
  std::vector<std::string> servers;
  std::string mode{kNtpDefaultMode};
  std::string backend;
  bool managed = false;
};

NtpView ReadNtp(network_rules::NetworkRules* rules) {
  NtpView view;
  Result<network_rules::NtpState> state =
      rules != nullptr ? rules->GetNtpState()
                       : Result<network_rules::NtpState>(Fail(std::string(kNoNetworkRules)));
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

// "2024-03-05T14:07:09" in local time.
std::string LocalDateAndTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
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

// A JSON object written member by member. Member values are the texts
// MarshalJSON makes (escaped as every reply of the API), written here or
// handed in as such; the first failure to make one is kept.
class ObjectText {
 public:
  void Raw(std::string_view key, std::string_view json) {
    text_ += text_.size() > 1 ? ",\"" : "\"";
    text_ += key;
    text_ += "\":";
    text_ += json;
  }
  void Bool(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }
  void Int(std::string_view key, std::int64_t value) { Raw(key, std::to_string(value)); }
  template <typename T>
  void Value(std::string_view key, const T& value) {
    if (!status_) return;
    Result<std::string> text = hp::MarshalJSON(ordered_json(value));
    if (!text) {
      status_ = std::move(text).error();
      return;
    }
    Raw(key, *text);
  }
  void Fail(Error error) {
    if (status_) status_ = std::move(error);
  }
  Result<std::string> Close() && {
    if (!status_) return status_.error();
    text_ += '}';
    return std::move(text_);
  }

 private:
  std::string text_ = "{";
  Status status_;
};

// The list text of a member: kept by the endpoint while its stored text stays
// the same (see DeviceEndpoint::ListJSON), made afresh when it carries secrets.
using ListSource = std::function<Result<std::shared_ptr<const std::string>>(
    std::string_view member, const std::string& stored, const std::string& key,
    const std::function<Result<std::string>()>& make)>;

// The "preferences" section: the keys of the preferences record that the
// caller's capabilities grant, in the record's order. The two passwords are
// never part of it.
Result<std::string> PreferencesText(const Rights& rights, const Records& copy,
                                    const std::optional<NtpView>& ntp, bool credentialsShown,
                                    const ListSource& lists) {
  const prefs::Values& p = copy.preferences;
  const bool console = rights.remoteConsoleUse || rights.taskManagerView;
  ObjectText j;
  auto list = [&](std::string_view member, const std::string& stored, auto reader) {
    auto text = lists(member, stored, "", [&]() { return hp::MarshalJSON(ListJSON(stored, reader)); });
    if (!text) {
      j.Fail(std::move(text).error());
      return;
    }
    j.Raw(member, **text);
  };
  // Users of the gateways see them without their credentials; only those
  // who manage them get the passwords (in clear, as the list reader gives
  // them), and those texts are never kept.
  auto gateways = [&](std::string_view member, const std::string& stored, auto parse) {
    if (credentialsShown && rights.connectionResourcesManage) {
      auto text = hp::MarshalJSON(GatewaysJSON(parse(stored, copy.secretKey), true));
      if (!text) return j.Fail(std::move(text).error());
      return j.Raw(member, *text);
    }
    auto text = lists(member, stored, copy.secretKey,
                      [&]() { return hp::MarshalJSON(GatewaysJSON(parse(stored, copy.secretKey), false)); });
    if (!text) return j.Fail(std::move(text).error());
    j.Raw(member, **text);
  };
  if (rights.connectionsManage) j.Bool("connectionsEnabled", p.ConnectionsEnabled);
  if (rights.connectionsManage || rights.vpnUse) j.Bool("vpnEnabled", p.VpnEnabled);
  if (rights.vpnUse || rights.networkManage)
    j.Value("vpnNetworkInterfaces", VpnInterfacesJSON(copy.vpnInterfaces, p.VpnEnabledNetworkInterfaces));
  if (rights.routingManage) {
    list("vpnManualRoutes", p.VpnManualRoutes, &prefs::ParseManualRoute);
    list("vpnWhitelistRanges", p.VpnWhitelistRanges, &prefs::ParseWhitelistRange);
  }
  if (rights.webBookmarkUse || rights.connectionResourcesManage)
    list("vpnWebBookmarks", p.VpnWebBookmarks, &prefs::ParseWebBookmark);
  if (rights.routingManage) {
    list("firewallPortForwardings", p.FirewallPortForwardings, &prefs::ParsePortForwarding);
    list("firewallOneToOneNatRules", p.FirewallOneToOneNatRules, &prefs::ParseOneToOneNatRule);
    list("firewallGatewayRoutes", p.FirewallGatewayRoutes, &prefs::ParseGatewayRoute);
  }
  if (rights.connectionsManage || rights.remoteDesktopView) {
    j.Bool("webrtcEnabled", p.WebrtcEnabled);
    j.Bool("remoteDesktopInteraction", p.RemoteDesktopInteraction);
  }
  if (rights.connectionsManage || console) j.Bool("remoteConsoleEnabled", p.RemoteConsoleEnabled);
  if (rights.vncGatewayUse || rights.connectionResourcesManage)
    gateways("firewallVncGateways", p.FirewallVncGateways, &prefs::ParseVncGatewayList);
  if (rights.rdpGatewayUse || rights.connectionResourcesManage)
    gateways("firewallRdpGateways", p.FirewallRdpGateways, &prefs::ParseRdpGatewayList);
  if (rights.systemSettingsManage) {
    j.Int("webServerPort", p.WebServerPort);
    j.Int("localWebServerPort", p.LocalWebServerPort);
    j.Int("rpcPort", p.RpcPort);
    j.Int("udpBroadcastPort", p.UdpBroadcastPort);
  }
  if (console) j.Bool("settingsRequireAuth", p.SettingsRequireAuth);
  if (rights.networkManage) j.Value("mobileDataApn", p.MobileDataApn);
  if (rights.systemSettingsManage && ntp) {
    j.Value("ntpClientServers", ntp->servers);
    j.Value("ntpClientMode", ntp->mode);
    j.Bool("ntpServerEnabled", p.NtpServerEnabled);
    j.Value("ntpBackend", ntp->backend);
    j.Bool("ntpServerManaged", ntp->managed);
  }
  if (rights.networkManage) {
    j.Bool("dhcpServerEnabled", p.DhcpServerEnabled);
    list("dhcpServerRules", p.DhcpServerRules, &prefs::ParseDhcpServerRule);
    list("dhcpServerReservations", p.DhcpServerReservations, &prefs::ParseDhcpServerReservation);
  }
  if (rights.systemSettingsManage) {
    j.Bool("autoRebootEnabled", p.AutoRebootEnabled);
    j.Value("autoRebootTime", p.AutoRebootTime);
  }
  if (rights.developerManage) {
    j.Value("updaterChannel", p.UpdaterChannel);
    j.Bool("developerModeEnabled", p.DeveloperModeEnabled);
  }
  return std::move(j).Close();
}

// The "general" section: the keys `general` grants, in their order.
ordered_json GeneralJSON(const GeneralKeys& general, const Records& copy, const Config& config,
                         Source& source, foundation::clock::Clock& clock) {
  const bool full = general.full;
  ordered_json g = ordered_json::object();
  if (full || general.updates) {
    g["version"] = source.Version();
    std::string platform = source.Platform();
    std::replace(platform.begin(), platform.end(), '/', ' ');
    g["platform"] = std::move(platform);
  }
  if (full || general.system) g["dateAndTime"] = LocalDateAndTime(clock.WallNow());
  if (full || general.updates) {
    UpdateView updates = source.Updates();
    g["updateCompatibility"] = std::move(updates.compatibility);
    if (!full || !updates.latestVersion.empty()) g["updateVersion"] = updates.latestVersion;
    g["updateRelease"] = ordered_json{{"channel", updates.latestChannel}, {"version", updates.latestVersion}};
    if (!full || !updates.releases.empty()) g["updateReleases"] = updates.releases;
    if (full) g["updateCheck"] = std::move(updates.check);
    if (updates.lastResult) {
      g["lastUpdateResult"] = std::move(*updates.lastResult);
    } else if (!full) {
      g["lastUpdateResult"] = nullptr;
    }
  }
  if (full || general.connections) {
    g["vpn"] = source.VpnStatus();
    g["controlConnectionsAmount"] = source.ControlConnections();
  }
  if (full) g["systemInfo"] = source.SystemInfo();
  if (full || general.service) {
    g["serviceExists"] = config.serviceExists;
    g["vpnDriverReinstallAvailable"] = false;
  }
  if (full || general.system) {
    g["timezone"] = netconfig::clock::GetTimezone().value_or("");
    g["webServerPort"] = copy.webServerPort;
    if (!full || !copy.localWebUiUrl.empty()) g["localWebUiUrl"] = copy.localWebUiUrl;
    g["localWebServerPort"] = copy.localWebServerPort;
    g["configuredWebServerPort"] = copy.preferences.WebServerPort;
    g["configuredLocalWebServerPort"] = copy.preferences.LocalWebServerPort;
    g["configuredRpcPort"] =
        preferences_endpoint::configuredPreferencePort(copy.preferences.RpcPort, config.setupRpcPort);
    g["configuredUdpBroadcastPort"] = preferences_endpoint::configuredPreferencePort(
        copy.preferences.UdpBroadcastPort, config.setupUdpBroadcastPort);
  }
  if (full || general.developer) {
    g["debugMode"] = foundation::logger::DebugEnabled();
    g["silentMode"] = foundation::logger::SilentEnabled();
  }
  return g;
}

}  // namespace

DeviceEndpoint::DeviceEndpoint(Config config, Source& source, foundation::clock::Clock& clock)
    : config_(std::move(config)), source_(source), clock_(clock) {}

void DeviceEndpoint::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!OpenEndpoint(config_.access, kDevicePath, {"GET"}, w, r)) return;
  endpoint::Access& access = *config_.access;

  Result<std::map<std::string, nr::NetworkInterface>> inventory =
      config_.inventory != nullptr
          ? config_.inventory->GetInterfaces()
          : Result<std::map<std::string, nr::NetworkInterface>>(Fail(std::string(kNoInventory)));
  if (!inventory) {
    foundation::logger::Info(kErrorGettingInterfaces);
    foundation::logger::Error(inventory.error());
    webserver::http::Error(w, kErrorGettingInterfaces, 500);
    return;
  }

  const Rights rights = ReadRights(access, r);
  const GeneralKeys general = GeneralKeysFor(rights);
  // Only copies are made under the source's locks; the parsing and every
  // call out happen after they are released.
  const Records copy = source_.Copy(*inventory, rights.vpnUse || rights.networkManage);
  const bool secretsShown = SecretsShown(access, copy.preferences);
  std::optional<NtpView> ntp;
  if (rights.systemSettingsManage) ntp = ReadNtp(config_.rules);

  // Written as text so that the kept list texts go in as they are; the
  // members are in lexical order of their keys.
  ObjectText reply;
  reply.Value("buildTags", foundation::build_tags::Current());
  if (general.full || rights.deviceManage) {
    std::optional<std::string> password;
    if (rights.deviceManage && secretsShown) password = copy.devicePassword;
    reply.Value("device", DeviceStructJSON(copy.deviceId, password, copy.logged, {}));
  }
  reply.Value("features", ordered_json{{"dhcpServer", copy.dhcpServer},
                                       {"ntpServer", copy.ntpServer},
                                       {"apn", copy.apn},
                                       {"discoverDevices", copy.discoverDevices}});
  if (general.Any()) reply.Value("general", GeneralJSON(general, copy, config_, source_, clock_));
  Result<std::string> preferences =
      PreferencesText(rights, copy, ntp, secretsShown,
                      [this](std::string_view member, const std::string& stored, const std::string& key,
                             const std::function<Result<std::string>()>& make) {
                        return ListJSON(member, stored, key, make);
                      });
  if (preferences) {
    reply.Raw("preferences", *preferences);
  } else {
    reply.Fail(std::move(preferences).error());
  }
  Result<std::string> text = std::move(reply).Close();
  if (!text) {
    foundation::logger::Info(hp::kJSONConversionFailed);
    foundation::logger::Error(text.error());
    webserver::http::Error(w, hp::kJSONConversionFailed, 500);
    return;
  }
  *text += '\n';
  w.Write(*text);
}

Result<std::shared_ptr<const std::string>> DeviceEndpoint::ListJSON(
    std::string_view member, const std::string& stored, const std::string& key,
    const std::function<Result<std::string>()>& make) {
  {
    std::lock_guard lock(listsMu_);
    if (const auto it = lists_.find(member);
        it != lists_.end() && it->second.json && it->second.stored == stored && it->second.key == key) {
      return it->second.json;
    }
  }
  Result<std::string> made = make();
  if (!made) return std::move(made).error();
  auto json = std::make_shared<const std::string>(std::move(*made));
  std::lock_guard lock(listsMu_);
  lists_[std::string(member)] = ListText{.stored = stored, .key = key, .json = json};
  return json;
}

}  // namespace lumora::app::device_status
