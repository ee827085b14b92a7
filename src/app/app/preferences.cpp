// POST "/preferences": the web interface's one way to change the runtime's
// preferences. The body is a partial record; a key that is absent or null
// leaves its setting alone. The request runs in two phases: first every
// check that can refuse it (capabilities, the shape of each list item,
// fingerprints, ports, the time-service configuration, the reboot time, the
// updater channel, the password hashes), then the changes in a fixed order,
// each applied to the running system where it acts at once. A request
// refused in the first phase changes nothing; one that fails in the second
// keeps what it had already changed in memory and on the system, unsaved,
// except for the 1:1 NAT rules and the DHCP group, which put their previous
// values back.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/web/principal.hpp"
#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "netconfig/ntp/validate.hpp"
#include "netconfig/ports/ports.hpp"
#include "tunnel/rdpbridge/fingerprint.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

namespace hp = webserver::handler_pattern;
namespace http = webserver::http;
namespace items = foundation::preferences;
namespace nr = foundation::network_records;
using nlohmann::json;

constexpr std::string_view kPath = "/preferences";

// Replies and log lines.
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kCodeAccessPolicyMoved = "ERR_ACCESS_POLICY_MOVED";
constexpr std::string_view kMessageAccessPolicyMoved = "Use Users and access to manage local authentication";
constexpr std::string_view kGatewayRouteRequired =
    "Each gateway route requires a source and destination network interface";
constexpr std::string_view kCodeRdpConfig = "RDP_CONFIG";
constexpr std::string_view kInvalidRdpGateway = "Invalid RDP gateway";
constexpr std::string_view kInvalidRdpFingerprint = "Invalid RDP certificate SHA-256 fingerprint";
constexpr std::string_view kInvalidItemIn = "Invalid item in ";
constexpr std::string_view kErrorHashingPassword = "Error hashing password";
constexpr std::string_view kCodeCredentialStore = "ERR_CREDENTIAL_STORE";
constexpr std::string_view kUnableConnectionPassword = "Unable to store connection password";
constexpr std::string_view kUnableVncCredentials = "Unable to store VNC gateway credentials";
constexpr std::string_view kUnableRdpCredentials = "Unable to store RDP gateway credentials";
constexpr std::string_view kErrorUpdatingNat = "Error updating 1:1 NAT";
constexpr std::string_view kPortsMustDiffer = "Webserver, local webserver and RPC ports must be different";
constexpr std::string_view kUdpPortRange = "UDP broadcast port must be between 1 and 65535";
constexpr std::string_view kWebServerPortName = "webserver port";
constexpr std::string_view kLocalWebServerPortName = "local webserver port";
constexpr std::string_view kRpcPortName = "RPC port";
constexpr std::string_view kErrorSettingApn = "Error setting APN";
constexpr std::string_view kErrorReadingNtpStateLog = "Error reading NTP state from system";
constexpr std::string_view kErrorReadingNtpState = "Error reading NTP state";
constexpr std::string_view kInvalidNtpConfiguration = "Invalid NTP configuration";
constexpr std::string_view kErrorSettingNtp = "Error setting NTP";
constexpr std::string_view kErrorSettingDhcp = "Error setting DHCP server";
constexpr std::string_view kInvalidAutoRebootTime = "Invalid auto reboot time";
constexpr std::string_view kErrorParsingChannel = "Error parsing channel";
constexpr std::string_view kErrorSavingData = "Error saving data";
constexpr std::string_view kNetworkRulesUnavailable = "network configuration is not available in this build";

// Vault entries.
constexpr std::string_view kSecretConnectionPassword = "lumora-connection-password";
constexpr std::string_view kSecretVncGateways = "vnc-gateways";
constexpr std::string_view kSecretRdpGateways = "rdp-gateways";

// The audit record of a change.
constexpr std::string_view kActionPreferencesUpdate = "preferences.update";
constexpr std::string_view kResultSuccess = "success";

constexpr std::string_view kDefaultRpcPort = "42588";
constexpr std::string_view kDefaultUdpBroadcastPort = "8830";
constexpr std::int64_t kMaxPort = 65535;
constexpr std::string_view kStableChannel = "stable";

// ---------------------------------------------------------------- the body

// A list of the body: absent (or null) as a whole, each item null or not.
template <class T>
using Items = std::optional<std::vector<std::optional<T>>>;

// An item of "vpnNetworkInterfaces": an interface record with its switch.
// Only the name and the switch are used.
struct NetworkInterfaceWithEnabled {
  nr::NetworkInterface interface;
  bool enabled = false;
};

// The partial preferences record of the web API, in its order.
struct PreferencesStruct {
  std::optional<bool> connectionsEnabled;
  std::optional<std::string> connectionsPassword;
  std::optional<bool> vpnEnabled;
  Items<NetworkInterfaceWithEnabled> vpnNetworkInterfaces;
  Items<nr::Subnet> vpnManualRoutes;
  Items<nr::Range> vpnWhitelistRanges;
  Items<nr::WebBookmark> vpnWebBookmarks;
  Items<nr::PortForwarding> firewallPortForwardings;
  Items<nr::OneToOneNatRule> firewallOneToOneNatRules;
  Items<nr::GatewayRoute> firewallGatewayRoutes;
  std::optional<bool> webrtcEnabled;
  std::optional<bool> remoteDesktopInteraction;
  std::optional<bool> remoteConsoleEnabled;
  Items<nr::VncGateway> firewallVncGateways;
  Items<nr::RdpGateway> firewallRdpGateways;
  std::optional<std::int64_t> webServerPort;
  std::optional<std::int64_t> localWebServerPort;
  std::optional<std::int64_t> rpcPort;
  std::optional<std::int64_t> udpBroadcastPort;
  std::optional<bool> settingsRequireAuth;
  std::optional<std::string> settingsPassword;
  std::optional<std::string> mobileDataApn;
  Items<std::string> ntpClientServers;
  std::optional<std::string> ntpClientMode;
  std::optional<bool> ntpServerEnabled;
  std::optional<bool> dhcpServerEnabled;
  Items<nr::DhcpServerRule> dhcpServerRules;
  Items<nr::DhcpServerReservation> dhcpServerReservations;
  std::optional<bool> autoRebootEnabled;
  std::optional<std::string> autoRebootTime;
  std::optional<std::string> updaterChannel;
  std::optional<bool> developerModeEnabled;
};

// A member of the wrong type.
struct WrongType {
  std::string key;
};

// The member, when present and not null. Names match exactly, as they do
// in the capability list of the body: a key in another letter case is a
// key outside the record, so no setting can be reached without its
// capability.
const json* Member(const json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

void Read(const json& body, std::string_view key, std::optional<bool>& out) {
  const json* m = Member(body, key);
  if (m == nullptr) return;
  if (!m->is_boolean()) throw WrongType{std::string(key)};
  out = m->get<bool>();
}

void Read(const json& body, std::string_view key, std::optional<std::string>& out) {
  const json* m = Member(body, key);
  if (m == nullptr) return;
  if (!m->is_string()) throw WrongType{std::string(key)};
  out = m->get<std::string>();
}

// Whole numbers only: 3000.5 or "3000" is not a port.
void Read(const json& body, std::string_view key, std::optional<std::int64_t>& out) {
  const json* m = Member(body, key);
  if (m == nullptr) return;
  if (m->is_number_unsigned()) {
    if (m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw WrongType{std::string(key)};
    }
    out = static_cast<std::int64_t>(m->get<std::uint64_t>());
    return;
  }
  if (!m->is_number_integer()) throw WrongType{std::string(key)};
  out = m->get<std::int64_t>();
}

void ReadItem(const json& j, std::string_view key, std::string& out) {
  if (!j.is_string()) throw WrongType{std::string(key)};
  out = j.get<std::string>();
}

void ReadItem(const json& j, std::string_view key, NetworkInterfaceWithEnabled& out) {
  if (!j.is_object()) throw WrongType{std::string(key)};
  j.get_to(out.interface);
  std::optional<bool> enabled;
  Read(j, "enabled", enabled);
  out.enabled = enabled.value_or(false);
}

// The records' own readers: wrong member types throw.
template <class T>
void ReadItem(const json& j, std::string_view key, T& out) {
  if (!j.is_object()) throw WrongType{std::string(key)};
  j.get_to(out);
}

template <class T>
void Read(const json& body, std::string_view key, Items<T>& out) {
  const json* m = Member(body, key);
  if (m == nullptr) return;
  if (!m->is_array()) throw WrongType{std::string(key)};
  std::vector<std::optional<T>> list;
  list.reserve(m->size());
  for (const json& item : *m) {
    if (item.is_null()) {
      list.emplace_back(std::nullopt);
      continue;
    }
    T value{};
    ReadItem(item, key, value);
    list.emplace_back(std::move(value));
  }
  out = std::move(list);
}

// The body as the record; a body that is not an object, or a member of the
// wrong type, is an error.
Result<PreferencesStruct> Decode(const json& body) {
  if (!body.is_object()) return Fail("the preferences body is not an object");
  PreferencesStruct p;
  try {
    Read(body, "connectionsEnabled", p.connectionsEnabled);
    Read(body, "connectionsPassword", p.connectionsPassword);
    Read(body, "vpnEnabled", p.vpnEnabled);
    Read(body, "vpnNetworkInterfaces", p.vpnNetworkInterfaces);
    Read(body, "vpnManualRoutes", p.vpnManualRoutes);
    Read(body, "vpnWhitelistRanges", p.vpnWhitelistRanges);
    Read(body, "vpnWebBookmarks", p.vpnWebBookmarks);
    Read(body, "firewallPortForwardings", p.firewallPortForwardings);
    Read(body, "firewallOneToOneNatRules", p.firewallOneToOneNatRules);
    Read(body, "firewallGatewayRoutes", p.firewallGatewayRoutes);
    Read(body, "webrtcEnabled", p.webrtcEnabled);
    Read(body, "remoteDesktopInteraction", p.remoteDesktopInteraction);
    Read(body, "remoteConsoleEnabled", p.remoteConsoleEnabled);
    Read(body, "firewallVncGateways", p.firewallVncGateways);
    Read(body, "firewallRdpGateways", p.firewallRdpGateways);
    Read(body, "webServerPort", p.webServerPort);
    Read(body, "localWebServerPort", p.localWebServerPort);
    Read(body, "rpcPort", p.rpcPort);
    Read(body, "udpBroadcastPort", p.udpBroadcastPort);
    Read(body, "settingsRequireAuth", p.settingsRequireAuth);
    Read(body, "settingsPassword", p.settingsPassword);
    Read(body, "mobileDataApn", p.mobileDataApn);
    Read(body, "ntpClientServers", p.ntpClientServers);
    Read(body, "ntpClientMode", p.ntpClientMode);
    Read(body, "ntpServerEnabled", p.ntpServerEnabled);
    // Reported by "/device" and ignored here, but still of their types.
    std::optional<std::string> ntpBackend;
    std::optional<bool> ntpServerManaged;
    Read(body, "ntpBackend", ntpBackend);
    Read(body, "ntpServerManaged", ntpServerManaged);
    Read(body, "dhcpServerEnabled", p.dhcpServerEnabled);
    Read(body, "dhcpServerRules", p.dhcpServerRules);
    Read(body, "dhcpServerReservations", p.dhcpServerReservations);
    Read(body, "autoRebootEnabled", p.autoRebootEnabled);
    Read(body, "autoRebootTime", p.autoRebootTime);
    Read(body, "updaterChannel", p.updaterChannel);
    Read(body, "developerModeEnabled", p.developerModeEnabled);
  } catch (const WrongType& e) {
    return Fail("the member " + e.key + " has the wrong type");
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return p;
}

// "HH:MM" with hours 00 to 23 and minutes 00 to 59.
bool IsClockTime(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4]))
    return false;
  const int hours = (t[0] - '0') * 10 + (t[1] - '0');
  const int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  return hours <= 23 && minutes <= 59;
}

bool IsChannel(std::string_view c) { return c == "stable" || c == "beta" || c == "alpha"; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

void LogFailure(std::string_view text, const Error& err) {
  foundation::logger::Info(text);
  foundation::logger::Error(err);
}

// A refusal in the check phase: logged, then answered as plain text.
void Refuse(http::ResponseWriter& w, std::string_view text, int status) {
  foundation::logger::Info(text);
  http::Error(w, text, status);
}

}  // namespace

// ------------------------------------------------------------- the request

struct App::PreferencesRequest {
  App& app;
  http::ResponseWriter& w;
  http::Request& r;
  PreferencesStruct body;
  std::vector<std::string> capabilities;
  bool hasStore = false;

  // What the checks worked out for the changes.
  std::optional<std::string> gatewayRoutesText;
  std::optional<std::string> portForwardingsText;
  std::optional<std::string> natText;
  std::optional<std::vector<nr::VncGateway>> vncGateways;
  std::optional<std::vector<nr::RdpGateway>> rdpGateways;
  std::optional<std::string> manualRoutesText;
  std::optional<std::string> vpnInterfacesText;
  std::optional<std::string> bookmarksText;
  std::optional<std::string> whitelistText;
  std::optional<std::string> dhcpRulesText;
  bool dhcpRulesEmpty = false;
  std::optional<std::string> dhcpReservationsText;
  struct Ports {
    std::int64_t web = 0;
    std::int64_t local = 0;
    std::int64_t rpc = 0;
    std::int64_t udp = 0;
  };
  std::optional<Ports> ports;
  struct Ntp {
    std::string mode;
    std::vector<std::string> servers;
    std::optional<bool> serverEnabled;
  };
  std::optional<Ntp> ntp;
  std::optional<std::string> channel;
  std::string connectionsPasswordHash;
  std::string settingsPasswordHash;

  foundation::preferences::Preferences& prefs() { return *app.Preferences_; }
  foundation::preferences::Values current() { return prefs().Snapshot(); }
  NetworkRules* rules() { return app.components_.networkRules.get(); }
  // A feature switch (off without a features record).
  bool Feature(bool foundation::features::Features::*flag) const {
    return app.Features_ && (*app.Features_).*flag;
  }

  // -------------------------------------------------------------- checks

  void InvalidItem(std::string_view key) { Refuse(w, std::string(kInvalidItemIn) + std::string(key), 400); }

  // The stored text of a list whose items all survive their own reader;
  // false (answered) for a null item or one the reader would drop.
  template <class T, class Writer, class Reader>
  bool ListText(std::string_view key, const Items<T>& list, Writer write, Reader read,
                std::optional<std::string>& out) {
    if (!list) return true;
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& item : *list) {
      if (!item) {
        InvalidItem(key);
        return false;
      }
      std::string text = write(*item);
      if (!read(text)) {
        InvalidItem(key);
        return false;
      }
      texts.push_back(std::move(text));
    }
    out = Join(texts, std::string_view(&items::kListSeparator, 1));
    return true;
  }

  // The gateway lists are written under the device's key later (their
  // passwords are encrypted then); their shape does not depend on the key.
  template <class T, class Writer, class Reader>
  bool GatewayList(std::string_view key, const std::vector<T>& list, Writer write, Reader read) {
    for (const T& item : list) {
      auto text = write(item, std::string_view());
      if (!text || !read(*text, std::string_view())) {
        InvalidItem(key);
        return false;
      }
    }
    return true;
  }

  bool CheckCapabilities(const json& raw) {
    if (!hasStore) return true;
    capabilities = access_control::web::requiredPreferenceCapabilities(raw);
    // A body that asks for no capability changes nothing, and still wants a
    // signed-in caller (the empty code), as a route that names no
    // capability does: the dynamic wrapper in front admits anyone as a
    // guest.
    const std::vector<std::string> demanded =
        capabilities.empty() ? std::vector<std::string>{std::string()} : capabilities;
    if (!app.accessControl_->RequireCapabilities(w, r, demanded)) return false;
    if (body.settingsRequireAuth || body.settingsPassword) {
      foundation::logger::Info(kMessageAccessPolicyMoved);
      hp::writeAccessError(w, 400, kCodeAccessPolicyMoved, kMessageAccessPolicyMoved);
      return false;
    }
    return true;
  }

  bool CheckGatewayRoutes() {
    if (!body.firewallGatewayRoutes) return true;
    for (const auto& route : *body.firewallGatewayRoutes) {
      if (!route || foundation::text::TrimSpace(route->SourceNetwork).empty() ||
          foundation::text::TrimSpace(route->DestinationNetwork).empty()) {
        Refuse(w, kGatewayRouteRequired, 400);
        return false;
      }
    }
    return ListText("firewallGatewayRoutes", body.firewallGatewayRoutes, items::StringifyGatewayRoute,
                    items::ParseGatewayRoute, gatewayRoutesText);
  }

  bool CheckRdpGateways() {
    if (!body.firewallRdpGateways) return true;
    std::vector<nr::RdpGateway> list;
    for (const auto& item : *body.firewallRdpGateways) {
      if (!item) {
        foundation::logger::Info(kInvalidRdpGateway);
        hp::writeAccessError(w, 400, kCodeRdpConfig, kInvalidRdpGateway);
        return false;
      }
      nr::RdpGateway gateway = *item;
      auto fingerprint = tunnel::rdpbridge::NormalizeFingerprint(gateway.CertificateSHA256);
      if (!fingerprint) {
        LogFailure(kInvalidRdpFingerprint, fingerprint.error());
        hp::writeAccessError(w, 400, kCodeRdpConfig, kInvalidRdpFingerprint);
        return false;
      }
      gateway.CertificateSHA256 = std::move(*fingerprint);
      list.push_back(std::move(gateway));
    }
    if (!GatewayList("firewallRdpGateways", list, items::StringifyRdpGateway, items::ParseRdpGateway)) {
      return false;
    }
    rdpGateways = std::move(list);
    return true;
  }

  bool CheckVncGateways() {
    if (!body.firewallVncGateways) return true;
    std::vector<nr::VncGateway> list;
    for (const auto& item : *body.firewallVncGateways) {
      if (!item) {
        InvalidItem("firewallVncGateways");
        return false;
      }
      list.push_back(*item);
    }
    if (!GatewayList("firewallVncGateways", list, items::StringifyVncGateway, items::ParseVncGateway)) {
      return false;
    }
    vncGateways = std::move(list);
    return true;
  }

  bool CheckVpnNetworkInterfaces() {
    if (!body.vpnNetworkInterfaces) return true;
    std::vector<std::string> names;
    for (const auto& item : *body.vpnNetworkInterfaces) {
      if (!item) {
        InvalidItem("vpnNetworkInterfaces");
        return false;
      }
      if (!item->enabled) continue;
      const std::string_view name = foundation::text::TrimSpace(item->interface.Name);
      // The names are joined by "|": a name holding one would come back as
      // two interfaces.
      if (name.empty() || name.find(items::kListSeparator) != std::string_view::npos) {
        InvalidItem("vpnNetworkInterfaces");
        return false;
      }
      names.emplace_back(name);
    }
    vpnInterfacesText = Join(names, std::string_view(&items::kListSeparator, 1));
    return true;
  }

  bool CheckPorts() {
    if (!body.webServerPort && !body.localWebServerPort && !body.rpcPort && !body.udpBroadcastPort)
      return true;
    const foundation::preferences::Values now = current();
    const std::string rpcFallback =
        app.Setup_->RpcPort.empty() ? std::string(kDefaultRpcPort) : app.Setup_->RpcPort;
    const std::string udpFallback = app.Setup_->UdpBroadcastPort.empty()
                                        ? std::string(kDefaultUdpBroadcastPort)
                                        : app.Setup_->UdpBroadcastPort;
    const std::int64_t storedRpc = configuredPreferencePort(now.RpcPort, rpcFallback);
    Ports p{.web = now.WebServerPort,
            .local = now.LocalWebServerPort,
            .rpc = storedRpc,
            .udp = configuredPreferencePort(now.UdpBroadcastPort, udpFallback)};
    if (body.webServerPort) p.web = *body.webServerPort;
    if (body.localWebServerPort) p.local = *body.localWebServerPort;
    if (body.rpcPort) p.rpc = *body.rpcPort;
    if (body.udpBroadcastPort) p.udp = *body.udpBroadcastPort;
    if (p.local == p.web || p.rpc == p.web || p.rpc == p.local) {
      Refuse(w, kPortsMustDiffer, 400);
      return false;
    }
    // The ports the runtime's own servers hold pass, whichever of the two
    // they are given to.
    std::vector<std::int64_t> held;
    if (app.webServer_) held.push_back(app.webServer_->RealPort());
    if (app.localWebServer_) held.push_back(app.localWebServer_->RealPort());
    if (!validateConfigurableTcpPort(w, kWebServerPortName, p.web, held) ||
        !validateConfigurableTcpPort(w, kLocalWebServerPortName, p.local, held) ||
        !validateConfigurableTcpPort(w, kRpcPortName, p.rpc, {storedRpc})) {
      return false;
    }
    if (p.udp < 1 || p.udp > kMaxPort) {
      Refuse(w, kUdpPortRange, 400);
      return false;
    }
    ports = p;
    return true;
  }

  bool CheckNtp() {
    const std::optional<bool> serverFlag =
        Feature(&foundation::features::Features::NtpServer) ? body.ntpServerEnabled : std::optional<bool>();
    if (!body.ntpClientServers && !body.ntpClientMode && !serverFlag) return true;
    std::vector<std::string> servers;
    if (body.ntpClientServers) {
      for (const auto& server : *body.ntpClientServers) {
        if (!server) {
          InvalidItem("ntpClientServers");
          return false;
        }
        servers.push_back(*server);
      }
    }
    std::string mode = body.ntpClientMode.value_or("");
    if (!body.ntpClientMode || !body.ntpClientServers) {
      Result<NtpState> state =
          rules() ? rules()->GetNtpState() : Result<NtpState>(Error(std::string(kNetworkRulesUnavailable)));
      if (!state) {
        LogFailure(kErrorReadingNtpStateLog, state.error());
        http::Error(w, kErrorReadingNtpState, 500);
        return false;
      }
      if (!body.ntpClientMode) mode = state->clientMode;
      if (!body.ntpClientServers) servers = state->clientServers;
    }
    auto cleaned = netconfig::ntp::ValidateNtpConfiguration(mode, servers);
    if (!cleaned) {
      LogFailure(kInvalidNtpConfiguration, cleaned.error());
      http::Error(w, kInvalidNtpConfiguration, 400);
      return false;
    }
    ntp = Ntp{.mode = std::move(mode), .servers = std::move(*cleaned), .serverEnabled = serverFlag};
    return true;
  }

  bool CheckDhcp() {
    // With the feature off the group's keys are ignored altogether.
    if (!Feature(&foundation::features::Features::DhcpServer)) return true;
    if (!ListText("dhcpServerRules", body.dhcpServerRules, items::StringifyDhcpServerRule,
                  items::ParseDhcpServerRule, dhcpRulesText)) {
      return false;
    }
    dhcpRulesEmpty = body.dhcpServerRules && body.dhcpServerRules->empty();
    return ListText("dhcpServerReservations", body.dhcpServerReservations,
                    items::StringifyDhcpServerReservation, items::ParseDhcpServerReservation,
                    dhcpReservationsText);
  }

  bool CheckChannel() {
    bool developerMode = current().DeveloperModeEnabled;
    if (body.developerModeEnabled) {
      developerMode = *body.developerModeEnabled;
      if (!developerMode) channel = std::string(kStableChannel);
    }
    if (developerMode && body.updaterChannel) channel = *body.updaterChannel;
    if (channel && !IsChannel(*channel)) {
      LogFailure(kErrorParsingChannel, Error(std::string(kInvalidChannelType)));
      http::Error(w, kErrorParsingChannel, 500);
      return false;
    }
    return true;
  }

  // Every check that can refuse the request, before anything changes.
  bool Check(const json& raw) {
    if (!CheckCapabilities(raw) || !CheckGatewayRoutes() || !CheckRdpGateways()) return false;
    if (!ListText("firewallPortForwardings", body.firewallPortForwardings, items::StringifyPortForwarding,
                  items::ParsePortForwarding, portForwardingsText) ||
        !ListText("firewallOneToOneNatRules", body.firewallOneToOneNatRules, items::StringifyOneToOneNatRule,
                  items::ParseOneToOneNatRule, natText) ||
        !CheckVncGateways() || !CheckPorts()) {
      return false;
    }
    if (!ListText("vpnManualRoutes", body.vpnManualRoutes, items::StringifyManualRoute,
                  items::ParseManualRoute, manualRoutesText) ||
        !CheckVpnNetworkInterfaces() ||
        !ListText("vpnWebBookmarks", body.vpnWebBookmarks, items::StringifyWebBookmark,
                  items::ParseWebBookmark, bookmarksText) ||
        !ListText("vpnWhitelistRanges", body.vpnWhitelistRanges, items::StringifyWhitelistRange,
                  items::ParseWhitelistRange, whitelistText)) {
      return false;
    }
    if (!CheckNtp() || !CheckDhcp()) return false;
    if (body.autoRebootTime && !IsClockTime(*body.autoRebootTime)) {
      Refuse(w, kInvalidAutoRebootTime, 400);
      return false;
    }
    if (!CheckChannel()) return false;
    // Hashing changes nothing either: a password that cannot be hashed
    // stops the request before its first change.
    if (body.connectionsPassword && !Hash(*body.connectionsPassword, connectionsPasswordHash)) return false;
    if (body.settingsPassword && !Hash(*body.settingsPassword, settingsPasswordHash)) return false;
    return true;
  }

  // ------------------------------------------------------------- changes

  template <class F>
  void Set(F&& change) {
    prefs().Update([&](foundation::preferences::Values& v) { change(v); });
  }

  // The bcrypt hash of a password; false (answered) when hashing fails.
  bool Hash(const std::string& password, std::string& out) {
    auto hash = foundation::crypto::HashPassword(password);
    if (!hash) {
      LogFailure(kErrorHashingPassword, hash.error());
      http::Error(w, kErrorHashingPassword, 500);
      return false;
    }
    out = std::move(*hash);
    return true;
  }

  bool Seal(std::string_view name, std::string_view value, std::string_view failure) {
    if (!hasStore) return true;
    if (Status sealed = app.accessControl_->PutSecret(name, value); !sealed) {
      LogFailure(failure, sealed.error());
      hp::writeAccessError(w, 500, kCodeCredentialStore, failure);
      return false;
    }
    return true;
  }

  bool ApplyConnectionsPassword() {
    if (!body.connectionsPassword) return true;
    if (!Seal(kSecretConnectionPassword, connectionsPasswordHash, kUnableConnectionPassword)) return false;
    Set([&](auto& v) { v.ConnectionsPassword = connectionsPasswordHash; });
    return true;
  }

  // Replaces rules whose stored text changed: the current ones go, the new
  // text is stored and installed. The appliers log their own failures, which
  // do not stop the request.
  void ReplaceRules(const std::optional<std::string>& text,
                    std::string foundation::preferences::Values::*field, void (NetworkRules::*reset)(),
                    Status (NetworkRules::*init)()) {
    if (!text || current().*field == *text) return;
    // Stored without rules to install in a build without the network
    // configuration; it installs them from the stored text when it starts.
    if (!rules()) foundation::logger::Info(kNetworkRulesUnavailable);
    if (rules()) (rules()->*reset)();
    Set([&](auto& v) { v.*field = *text; });
    if (rules()) {
      if (Status installed = (rules()->*init)(); !installed) {
        foundation::logger::Debug("rules not installed:", installed.error().message());
      }
    }
  }

  bool ApplyNat() {
    if (!natText || current().FirewallOneToOneNatRules == *natText) return true;
    Status replaced = rules() ? rules()->ReplaceOneToOneNatRules(*natText)
                              : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!replaced) {
      LogFailure(kErrorUpdatingNat, replaced.error());
      http::Error(w, kErrorUpdatingNat, 500);
      return false;
    }
    return true;
  }

  // Writes a gateway list under the device's key, so that the passwords in
  // the stored text and the key always belong together (see secretKeyMu_).
  template <class T, class Writer>
  bool ApplyGateways(const std::optional<std::vector<T>>& list, Writer write,
                     std::string foundation::preferences::Values::*field, std::string_view secretName,
                     std::string_view failure) {
    if (!list) return true;
    std::lock_guard keyLock(app.secretKeyMu_);
    std::string key;
    {
      std::lock_guard lock(app.deviceMu_);
      key = app.Device_->SecretKey;
    }
    std::vector<std::string> texts;
    for (const T& item : *list) {
      auto text = write(item, key);
      if (!text) {
        LogFailure(failure, text.error());
        hp::writeAccessError(w, 500, kCodeCredentialStore, failure);
        return false;
      }
      texts.push_back(std::move(*text));
    }
    std::string stored = Join(texts, std::string_view(&items::kListSeparator, 1));
    if (current().*field == stored) return true;
    if (!Seal(secretName, stored, failure)) return false;
    Set([&](auto& v) { v.*field = std::move(stored); });
    return true;
  }

  void ApplyPorts() {
    if (!ports) return;
    Set([&](auto& v) {
      v.WebServerPort = static_cast<std::int32_t>(ports->web);
      v.LocalWebServerPort = static_cast<std::int32_t>(ports->local);
      v.RpcPort = static_cast<std::int32_t>(ports->rpc);
      v.UdpBroadcastPort = static_cast<std::int32_t>(ports->udp);
    });
  }

  bool ApplyApn() {
    if (!Feature(&foundation::features::Features::Apn) || !body.mobileDataApn) return true;
    Set([&](auto& v) { v.MobileDataApn = *body.mobileDataApn; });
    Status applied = rules() ? rules()->InitApn() : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      LogFailure(kErrorSettingApn, applied.error());
      http::Error(w, kErrorSettingApn, 500);
      return false;
    }
    return true;
  }

  bool ApplyNtp() {
    if (!ntp) return true;
    Status applied = rules() ? rules()->InitNtp(ntp->mode, ntp->servers, ntp->serverEnabled)
                             : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      LogFailure(kErrorSettingNtp, applied.error());
      if (applied.error().code() == kErrInvalidNtpConfiguration) {
        http::Error(w, kInvalidNtpConfiguration, 400);
      } else {
        http::Error(w, kErrorSettingNtp, 500);
      }
      return false;
    }
    if (ntp->serverEnabled) Set([&](auto& v) { v.NtpServerEnabled = *ntp->serverEnabled; });
    return true;
  }

  bool ApplyDhcp() {
    if (!Feature(&foundation::features::Features::DhcpServer)) return true;
    if (!body.dhcpServerEnabled && !body.dhcpServerRules && !body.dhcpServerReservations) return true;
    const foundation::preferences::Values before = current();
    Set([&](auto& v) {
      if (body.dhcpServerEnabled) v.DhcpServerEnabled = *body.dhcpServerEnabled;
      if (dhcpRulesText) {
        v.DhcpServerRules = *dhcpRulesText;
        if (dhcpRulesEmpty && !body.dhcpServerEnabled.value_or(false)) v.DhcpServerEnabled = false;
      }
      if (dhcpReservationsText) v.DhcpServerReservations = *dhcpReservationsText;
    });
    Status applied =
        rules() ? rules()->InitDhcpServer() : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      Set([&](auto& v) {
        v.DhcpServerEnabled = before.DhcpServerEnabled;
        v.DhcpServerRules = before.DhcpServerRules;
        v.DhcpServerReservations = before.DhcpServerReservations;
      });
      LogFailure(kErrorSettingDhcp, applied.error());
      http::Error(w, kErrorSettingDhcp, 500);
      return false;
    }
    return true;
  }

  void ApplyChannel() {
    if (body.developerModeEnabled) Set([&](auto& v) { v.DeveloperModeEnabled = *body.developerModeEnabled; });
    if (!channel) return;
    Set([&](auto& v) { v.UpdaterChannel = *channel; });
    // The updater serialises its own settings against running updates.
    if (app.updater_) app.updater_->SetChannel(*channel);
  }

  // The changes in their order; false once one has failed (answered).
  bool Apply() {
    const foundation::preferences::Values before = current();
    if (!ApplyConnectionsPassword()) return false;
    if (body.connectionsEnabled) Set([&](auto& v) { v.ConnectionsEnabled = *body.connectionsEnabled; });
    ReplaceRules(gatewayRoutesText, &foundation::preferences::Values::FirewallGatewayRoutes,
                 &NetworkRules::ResetGatewayRoutes, &NetworkRules::InitGatewayRoutes);
    ReplaceRules(portForwardingsText, &foundation::preferences::Values::FirewallPortForwardings,
                 &NetworkRules::ResetPortForwarding, &NetworkRules::InitPortForwarding);
    if (!ApplyNat()) return false;
    if (!ApplyGateways(vncGateways, items::StringifyVncGateway,
                       &foundation::preferences::Values::FirewallVncGateways, kSecretVncGateways,
                       kUnableVncCredentials) ||
        !ApplyGateways(rdpGateways, items::StringifyRdpGateway,
                       &foundation::preferences::Values::FirewallRdpGateways, kSecretRdpGateways,
                       kUnableRdpCredentials)) {
      return false;
    }
    ApplyPorts();
    if (body.settingsPassword) Set([&](auto& v) { v.SettingsPassword = settingsPasswordHash; });
    Set([&](auto& v) {
      if (body.settingsRequireAuth) v.SettingsRequireAuth = *body.settingsRequireAuth;
      if (body.vpnEnabled) v.VpnEnabled = *body.vpnEnabled;
      if (manualRoutesText) v.VpnManualRoutes = *manualRoutesText;
      if (vpnInterfacesText) v.VpnEnabledNetworkInterfaces = *vpnInterfacesText;
      if (bookmarksText) v.VpnWebBookmarks = *bookmarksText;
      if (whitelistText) v.VpnWhitelistRanges = *whitelistText;
      if (body.webrtcEnabled) v.WebrtcEnabled = *body.webrtcEnabled;
      if (body.remoteDesktopInteraction) v.RemoteDesktopInteraction = *body.remoteDesktopInteraction;
      if (body.remoteConsoleEnabled) v.RemoteConsoleEnabled = *body.remoteConsoleEnabled;
    });
    if (!ApplyApn() || !ApplyNtp() || !ApplyDhcp()) return false;
    Set([&](auto& v) {
      if (body.autoRebootEnabled) v.AutoRebootEnabled = *body.autoRebootEnabled;
      if (body.autoRebootTime) v.AutoRebootTime = *body.autoRebootTime;
    });
    ApplyChannel();
    // A request that changed no value leaves the file alone.
    if (Status saved = current() == before ? Ok() : prefs().Save(); !saved) {
      LogFailure(kErrorSavingData, saved.error());
      http::Error(w, kErrorSavingData, 500);
      return false;
    }
    if (hasStore) {
      app.accessControl_->AuditRequest(r, kActionPreferencesUpdate, Join(capabilities, ","), kResultSuccess,
                                       "");
    }
    return true;
  }
};

bool App::validateConfigurableTcpPort(webserver::http::ResponseWriter& w, std::string_view name,
                                      std::int64_t port, const std::vector<std::int64_t>& allowedPorts,
                                      const PortFreeCheck& isPortFree) {
  if (port < 1 || port > kMaxPort) {
    Refuse(w, std::string(name) + " must be between 1 and 65535", 400);
    return false;
  }
  if (std::find(allowedPorts.begin(), allowedPorts.end(), port) != allowedPorts.end()) return true;
  Result<bool> free = isPortFree ? isPortFree("tcp", port) : netconfig::ports::IsPortFreeAll("tcp", port);
  if (!free) {
    const std::string message = "Error checking " + std::string(name);
    LogFailure(message, free.error());
    http::Error(w, message, 500);
    return false;
  }
  if (!*free) {
    Refuse(w, std::string(name) + " is already in use", 409);
    return false;
  }
  return true;
}

void App::PreferencesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kPath, w, r, {"POST"})) return;
  if (!accessControl_) {
    // Without an access control nobody can be told apart: fail closed.
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (!hp::verifyMiddleware(accessControl_->Gate(), w, r)) return;

  Result<json> raw = hp::parseBody(r.body);
  Result<PreferencesStruct> decoded = raw ? Decode(*raw) : Result<PreferencesStruct>(raw.error());
  if (!decoded) {
    LogFailure(kErrorParsingData, decoded.error());
    http::Error(w, kErrorParsingData, 500);
    return;
  }

  // One writer at a time, and "/device" (shared) sees either none or all of
  // a request's changes.
  std::unique_lock writer(preferencesMu_);
  PreferencesRequest request{.app = *this, .w = w, .r = r, .body = std::move(*decoded)};
  request.hasStore = accessControl_->HasStore();
  if (!request.Check(*raw)) return;
  if (!request.Apply()) return;
  w.WriteHeader(200);
}

}  // namespace lumora::app
