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

#include "app/preferences_endpoint/preferences_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/web/principal.hpp"
#include "app/wire_text/wire_text.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/text/text.hpp"
#include "netconfig/ntp/validate.hpp"
#include "netconfig/ports/ports.hpp"
#include "tunnel/rdpbridge/fingerprint.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::preferences_endpoint {
namespace {

namespace hp = webserver::handler_pattern;
namespace http = webserver::http;
namespace items = foundation::preferences;
namespace nr = foundation::network_records;
using network_rules::NetworkRules;
using network_rules::NtpState;
using nlohmann::json;
using Values = foundation::preferences::Values;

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

// ------------------------------------------------------------- the request

// What every preference group of a request works with.
struct Context {
  http::ResponseWriter& w;
  http::Request& r;
  const PreferencesStruct& body;
  const Config& config;
  Host& host;
  bool hasStore = false;

  foundation::preferences::Preferences& prefs() const { return config.preferences; }
  Values current() const { return prefs().Snapshot(); }
  NetworkRules* rules() const { return config.rules; }
  // A feature switch (off without a features record).
  bool Feature(bool foundation::features::Features::*flag) const {
    return config.features && (*config.features).*flag;
  }

  void InvalidItem(std::string_view key) const {
    Refuse(w, std::string(kInvalidItemIn) + std::string(key), 400);
  }

  // The stored text of a list whose items all survive their own reader;
  // false (answered) for a null item or one the reader would drop.
  template <class T, class Writer, class Reader>
  bool ListText(std::string_view key, const Items<T>& list, Writer write, Reader read,
                std::optional<std::string>& out) const {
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

  template <class F>
  void Set(F&& change) const {
    prefs().Update([&](Values& v) { change(v); });
  }

  // Seals a secret in the vault (nothing to do without a store); false
  // (answered) when that fails.
  bool Seal(std::string_view name, std::string_view value, std::string_view failure) const {
    if (!hasStore) return true;
    if (Status sealed = host.PutSecret(name, value); !sealed) {
      LogFailure(failure, sealed.error());
      hp::writeAccessError(w, 500, kCodeCredentialStore, failure);
      return false;
    }
    return true;
  }
};

// The capabilities a body asks for, the two passwords and the audit record.
struct AccessGroup {
  const Context& c;
  std::vector<std::string> capabilities;
  std::string connectionsPasswordHash;
  std::string settingsPasswordHash;

  bool CheckCapabilities(const json& raw) {
    if (!c.hasStore) return true;
    capabilities = access_control::web::requiredPreferenceCapabilities(raw);
    // A body that asks for no capability changes nothing, and still wants a
    // signed-in caller (the empty code), as a route that names no
    // capability does: the dynamic wrapper in front admits anyone as a
    // guest.
    const std::vector<std::string> demanded =
        capabilities.empty() ? std::vector<std::string>{std::string()} : capabilities;
    if (!c.config.access->RequireCapabilities(c.w, c.r, demanded)) return false;
    if (c.body.settingsRequireAuth || c.body.settingsPassword) {
      foundation::logger::Info(kMessageAccessPolicyMoved);
      hp::writeAccessError(c.w, 400, kCodeAccessPolicyMoved, kMessageAccessPolicyMoved);
      return false;
    }
    return true;
  }

  // Hashing changes nothing either: a password that cannot be hashed stops
  // the request before its first change.
  bool CheckPasswords() {
    if (c.body.connectionsPassword && !Hash(*c.body.connectionsPassword, connectionsPasswordHash))
      return false;
    if (c.body.settingsPassword && !Hash(*c.body.settingsPassword, settingsPasswordHash)) return false;
    return true;
  }

  // The bcrypt hash of a password; false (answered) when hashing fails.
  bool Hash(const std::string& password, std::string& out) {
    auto hash = foundation::crypto::HashPassword(password);
    if (!hash) {
      LogFailure(kErrorHashingPassword, hash.error());
      http::Error(c.w, kErrorHashingPassword, 500);
      return false;
    }
    out = std::move(*hash);
    return true;
  }

  bool ApplyConnectionsPassword() {
    if (!c.body.connectionsPassword) return true;
    if (!c.Seal(kSecretConnectionPassword, connectionsPasswordHash, kUnableConnectionPassword)) return false;
    c.Set([&](auto& v) { v.ConnectionsPassword = connectionsPasswordHash; });
    return true;
  }

  void ApplySettingsPassword() {
    if (c.body.settingsPassword) c.Set([&](auto& v) { v.SettingsPassword = settingsPasswordHash; });
  }

  void Audit() {
    if (c.hasStore) {
      c.config.access->AuditRequest(c.r, kActionPreferencesUpdate, Join(capabilities, ","), kResultSuccess,
                                    "");
    }
  }
};

// The firewall: gateway routes, port forwardings, 1:1 NAT and the VNC and
// RDP gateways.
struct FirewallGroup {
  const Context& c;
  std::optional<std::string> gatewayRoutesText;
  std::optional<std::string> portForwardingsText;
  std::optional<std::string> natText;
  std::optional<std::vector<nr::VncGateway>> vncGateways;
  std::optional<std::vector<nr::RdpGateway>> rdpGateways;

  // The gateway lists are written under the device's key later (their
  // passwords are encrypted then); their shape does not depend on the key.
  template <class T, class Writer, class Reader>
  bool GatewayList(std::string_view key, const std::vector<T>& list, Writer write, Reader read) {
    for (const T& item : list) {
      auto text = write(item, std::string_view());
      if (!text || !read(*text, std::string_view())) {
        c.InvalidItem(key);
        return false;
      }
    }
    return true;
  }

  bool CheckGatewayRoutes() {
    if (!c.body.firewallGatewayRoutes) return true;
    for (const auto& route : *c.body.firewallGatewayRoutes) {
      if (!route || foundation::text::TrimSpace(route->SourceNetwork).empty() ||
          foundation::text::TrimSpace(route->DestinationNetwork).empty()) {
        Refuse(c.w, kGatewayRouteRequired, 400);
        return false;
      }
    }
    return c.ListText("firewallGatewayRoutes", c.body.firewallGatewayRoutes, items::StringifyGatewayRoute,
                      items::ParseGatewayRoute, gatewayRoutesText);
  }

  bool CheckPortForwardings() {
    return c.ListText("firewallPortForwardings", c.body.firewallPortForwardings,
                      items::StringifyPortForwarding, items::ParsePortForwarding, portForwardingsText);
  }

  bool CheckNat() {
    return c.ListText("firewallOneToOneNatRules", c.body.firewallOneToOneNatRules,
                      items::StringifyOneToOneNatRule, items::ParseOneToOneNatRule, natText);
  }

  bool CheckRdpGateways() {
    if (!c.body.firewallRdpGateways) return true;
    std::vector<nr::RdpGateway> list;
    for (const auto& item : *c.body.firewallRdpGateways) {
      if (!item) {
        foundation::logger::Info(kInvalidRdpGateway);
        hp::writeAccessError(c.w, 400, kCodeRdpConfig, kInvalidRdpGateway);
        return false;
      }
      nr::RdpGateway gateway = *item;
      auto fingerprint = tunnel::rdpbridge::NormalizeFingerprint(gateway.CertificateSHA256);
      if (!fingerprint) {
        LogFailure(kInvalidRdpFingerprint, fingerprint.error());
        hp::writeAccessError(c.w, 400, kCodeRdpConfig, kInvalidRdpFingerprint);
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
    if (!c.body.firewallVncGateways) return true;
    std::vector<nr::VncGateway> list;
    for (const auto& item : *c.body.firewallVncGateways) {
      if (!item) {
        c.InvalidItem("firewallVncGateways");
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

  // Replaces rules whose stored text changed: the current ones go, the new
  // text is stored and installed. The appliers log their own failures, which
  // do not stop the request.
  void ReplaceRules(const std::optional<std::string>& text, std::string Values::*field,
                    void (NetworkRules::*reset)(), Status (NetworkRules::*init)()) {
    if (!text || c.current().*field == *text) return;
    // Stored without rules to install in a build without the network
    // configuration; it installs them from the stored text when it starts.
    if (!c.rules()) foundation::logger::Info(kNetworkRulesUnavailable);
    if (c.rules()) (c.rules()->*reset)();
    c.Set([&](auto& v) { v.*field = *text; });
    if (c.rules()) {
      if (Status installed = (c.rules()->*init)(); !installed) {
        foundation::logger::Debug("rules not installed:", installed.error().message());
      }
    }
  }

  void ApplyRoutes() {
    ReplaceRules(gatewayRoutesText, &Values::FirewallGatewayRoutes, &NetworkRules::ResetGatewayRoutes,
                 &NetworkRules::InitGatewayRoutes);
    ReplaceRules(portForwardingsText, &Values::FirewallPortForwardings, &NetworkRules::ResetPortForwarding,
                 &NetworkRules::InitPortForwarding);
  }

  bool ApplyNat() {
    if (!natText || c.current().FirewallOneToOneNatRules == *natText) return true;
    Status replaced = c.rules() ? c.rules()->ReplaceOneToOneNatRules(*natText)
                                : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!replaced) {
      LogFailure(kErrorUpdatingNat, replaced.error());
      http::Error(c.w, kErrorUpdatingNat, 500);
      return false;
    }
    return true;
  }

  // Writes a gateway list under the device's key, so that the passwords in
  // the stored text and the key always belong together (see
  // Host::WithDeviceKey).
  template <class T, class Writer>
  bool ApplyGateways(const std::optional<std::vector<T>>& list, Writer write, std::string Values::*field,
                     std::string_view secretName, std::string_view failure) {
    if (!list) return true;
    return c.host.WithDeviceKey([&](const std::string& key) {
      std::vector<std::string> texts;
      for (const T& item : *list) {
        auto text = write(item, key);
        if (!text) {
          LogFailure(failure, text.error());
          hp::writeAccessError(c.w, 500, kCodeCredentialStore, failure);
          return false;
        }
        texts.push_back(std::move(*text));
      }
      std::string stored = Join(texts, std::string_view(&items::kListSeparator, 1));
      if (c.current().*field == stored) return true;
      if (!c.Seal(secretName, stored, failure)) return false;
      c.Set([&](auto& v) { v.*field = std::move(stored); });
      return true;
    });
  }

  bool ApplyGateways() {
    return ApplyGateways(vncGateways, items::StringifyVncGateway, &Values::FirewallVncGateways,
                         kSecretVncGateways, kUnableVncCredentials) &&
           ApplyGateways(rdpGateways, items::StringifyRdpGateway, &Values::FirewallRdpGateways,
                         kSecretRdpGateways, kUnableRdpCredentials);
  }
};

// The four ports: the two web servers, the RPC server and the discovery.
struct PortsGroup {
  const Context& c;
  struct Ports {
    std::int64_t web = 0;
    std::int64_t local = 0;
    std::int64_t rpc = 0;
    std::int64_t udp = 0;
  };
  std::optional<Ports> ports;

  bool Check() {
    const PreferencesStruct& body = c.body;
    if (!body.webServerPort && !body.localWebServerPort && !body.rpcPort && !body.udpBroadcastPort)
      return true;
    const Values now = c.current();
    const std::string rpcFallback =
        c.config.setupRpcPort.empty() ? std::string(kDefaultRpcPort) : c.config.setupRpcPort;
    const std::string udpFallback = c.config.setupUdpBroadcastPort.empty()
                                        ? std::string(kDefaultUdpBroadcastPort)
                                        : c.config.setupUdpBroadcastPort;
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
      Refuse(c.w, kPortsMustDiffer, 400);
      return false;
    }
    // The ports the runtime's own servers hold pass, whichever of the two
    // they are given to.
    const std::vector<std::int64_t> held = c.host.HeldPorts();
    if (!validateConfigurableTcpPort(c.w, kWebServerPortName, p.web, held) ||
        !validateConfigurableTcpPort(c.w, kLocalWebServerPortName, p.local, held) ||
        !validateConfigurableTcpPort(c.w, kRpcPortName, p.rpc, {storedRpc})) {
      return false;
    }
    if (p.udp < 1 || p.udp > kMaxPort) {
      Refuse(c.w, kUdpPortRange, 400);
      return false;
    }
    ports = p;
    return true;
  }

  void Apply() {
    if (!ports) return;
    c.Set([&](auto& v) {
      v.WebServerPort = static_cast<std::int32_t>(ports->web);
      v.LocalWebServerPort = static_cast<std::int32_t>(ports->local);
      v.RpcPort = static_cast<std::int32_t>(ports->rpc);
      v.UdpBroadcastPort = static_cast<std::int32_t>(ports->udp);
    });
  }
};

// The VPN's lists: manual routes, the interfaces it may share, the web
// bookmarks and the whitelist.
struct VpnGroup {
  const Context& c;
  std::optional<std::string> manualRoutesText;
  std::optional<std::string> vpnInterfacesText;
  std::optional<std::string> bookmarksText;
  std::optional<std::string> whitelistText;

  bool Check() {
    return c.ListText("vpnManualRoutes", c.body.vpnManualRoutes, items::StringifyManualRoute,
                      items::ParseManualRoute, manualRoutesText) &&
           CheckNetworkInterfaces() &&
           c.ListText("vpnWebBookmarks", c.body.vpnWebBookmarks, items::StringifyWebBookmark,
                      items::ParseWebBookmark, bookmarksText) &&
           c.ListText("vpnWhitelistRanges", c.body.vpnWhitelistRanges, items::StringifyWhitelistRange,
                      items::ParseWhitelistRange, whitelistText);
  }

  bool CheckNetworkInterfaces() {
    if (!c.body.vpnNetworkInterfaces) return true;
    std::vector<std::string> names;
    for (const auto& item : *c.body.vpnNetworkInterfaces) {
      if (!item) {
        c.InvalidItem("vpnNetworkInterfaces");
        return false;
      }
      if (!item->enabled) continue;
      const std::string_view name = foundation::text::TrimSpace(item->interface.Name);
      // The names are joined by "|": a name holding one would come back as
      // two interfaces.
      if (name.empty() || name.find(items::kListSeparator) != std::string_view::npos) {
        c.InvalidItem("vpnNetworkInterfaces");
        return false;
      }
      names.emplace_back(name);
    }
    vpnInterfacesText = Join(names, std::string_view(&items::kListSeparator, 1));
    return true;
  }

  // Into the change of the plain switches (see Request::Apply).
  void Apply(Values& v) const {
    if (manualRoutesText) v.VpnManualRoutes = *manualRoutesText;
    if (vpnInterfacesText) v.VpnEnabledNetworkInterfaces = *vpnInterfacesText;
    if (bookmarksText) v.VpnWebBookmarks = *bookmarksText;
    if (whitelistText) v.VpnWhitelistRanges = *whitelistText;
  }
};

// The time service: the client's mode and servers, the server switch.
struct NtpGroup {
  const Context& c;
  struct Ntp {
    std::string mode;
    std::vector<std::string> servers;
    std::optional<bool> serverEnabled;
  };
  std::optional<Ntp> ntp;

  bool Check() {
    const PreferencesStruct& body = c.body;
    const std::optional<bool> serverFlag =
        c.Feature(&foundation::features::Features::NtpServer) ? body.ntpServerEnabled : std::optional<bool>();
    if (!body.ntpClientServers && !body.ntpClientMode && !serverFlag) return true;
    std::vector<std::string> servers;
    if (body.ntpClientServers) {
      for (const auto& server : *body.ntpClientServers) {
        if (!server) {
          c.InvalidItem("ntpClientServers");
          return false;
        }
        servers.push_back(*server);
      }
    }
    std::string mode = body.ntpClientMode.value_or("");
    if (!body.ntpClientMode || !body.ntpClientServers) {
      Result<NtpState> state = c.rules() ? c.rules()->GetNtpState()
                                         : Result<NtpState>(Error(std::string(kNetworkRulesUnavailable)));
      if (!state) {
        LogFailure(kErrorReadingNtpStateLog, state.error());
        http::Error(c.w, kErrorReadingNtpState, 500);
        return false;
      }
      if (!body.ntpClientMode) mode = state->clientMode;
      if (!body.ntpClientServers) servers = state->clientServers;
    }
    auto cleaned = netconfig::ntp::ValidateNtpConfiguration(mode, servers);
    if (!cleaned) {
      LogFailure(kInvalidNtpConfiguration, cleaned.error());
      http::Error(c.w, kInvalidNtpConfiguration, 400);
      return false;
    }
    ntp = Ntp{.mode = std::move(mode), .servers = std::move(*cleaned), .serverEnabled = serverFlag};
    return true;
  }

  bool Apply() {
    if (!ntp) return true;
    Status applied = c.rules() ? c.rules()->InitNtp(ntp->mode, ntp->servers, ntp->serverEnabled)
                               : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      LogFailure(kErrorSettingNtp, applied.error());
      if (applied.error().code() == network_rules::kErrInvalidNtpConfiguration) {
        http::Error(c.w, kInvalidNtpConfiguration, 400);
      } else {
        http::Error(c.w, kErrorSettingNtp, 500);
      }
      return false;
    }
    if (ntp->serverEnabled) c.Set([&](auto& v) { v.NtpServerEnabled = *ntp->serverEnabled; });
    return true;
  }
};

// The DHCP server: its switch, rules and reservations, put back together
// when the server refuses them.
struct DhcpGroup {
  const Context& c;
  std::optional<std::string> rulesText;
  bool rulesEmpty = false;
  std::optional<std::string> reservationsText;

  bool Check() {
    // With the feature off the group's keys are ignored altogether.
    if (!c.Feature(&foundation::features::Features::DhcpServer)) return true;
    if (!c.ListText("dhcpServerRules", c.body.dhcpServerRules, items::StringifyDhcpServerRule,
                    items::ParseDhcpServerRule, rulesText)) {
      return false;
    }
    rulesEmpty = c.body.dhcpServerRules && c.body.dhcpServerRules->empty();
    return c.ListText("dhcpServerReservations", c.body.dhcpServerReservations,
                      items::StringifyDhcpServerReservation, items::ParseDhcpServerReservation,
                      reservationsText);
  }

  bool Apply() {
    const PreferencesStruct& body = c.body;
    if (!c.Feature(&foundation::features::Features::DhcpServer)) return true;
    if (!body.dhcpServerEnabled && !body.dhcpServerRules && !body.dhcpServerReservations) return true;
    const Values before = c.current();
    c.Set([&](auto& v) {
      if (body.dhcpServerEnabled) v.DhcpServerEnabled = *body.dhcpServerEnabled;
      if (rulesText) {
        v.DhcpServerRules = *rulesText;
        if (rulesEmpty && !body.dhcpServerEnabled.value_or(false)) v.DhcpServerEnabled = false;
      }
      if (reservationsText) v.DhcpServerReservations = *reservationsText;
    });
    Status applied =
        c.rules() ? c.rules()->InitDhcpServer() : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      c.Set([&](auto& v) {
        v.DhcpServerEnabled = before.DhcpServerEnabled;
        v.DhcpServerRules = before.DhcpServerRules;
        v.DhcpServerReservations = before.DhcpServerReservations;
      });
      LogFailure(kErrorSettingDhcp, applied.error());
      http::Error(c.w, kErrorSettingDhcp, 500);
      return false;
    }
    return true;
  }
};

// The mobile data access point.
struct ApnGroup {
  const Context& c;

  bool Apply() {
    if (!c.Feature(&foundation::features::Features::Apn) || !c.body.mobileDataApn) return true;
    c.Set([&](auto& v) { v.MobileDataApn = *c.body.mobileDataApn; });
    Status applied = c.rules() ? c.rules()->InitApn() : Status(Error(std::string(kNetworkRulesUnavailable)));
    if (!applied) {
      LogFailure(kErrorSettingApn, applied.error());
      http::Error(c.w, kErrorSettingApn, 500);
      return false;
    }
    return true;
  }
};

// The daily reboot: its switch and time.
struct RebootGroup {
  const Context& c;

  bool Check() {
    if (c.body.autoRebootTime && !IsClockTime(*c.body.autoRebootTime)) {
      Refuse(c.w, kInvalidAutoRebootTime, 400);
      return false;
    }
    return true;
  }

  void Apply() {
    c.Set([&](auto& v) {
      if (c.body.autoRebootEnabled) v.AutoRebootEnabled = *c.body.autoRebootEnabled;
      if (c.body.autoRebootTime) v.AutoRebootTime = *c.body.autoRebootTime;
    });
  }
};

// The developer mode and the updater channel it allows.
struct ChannelGroup {
  const Context& c;
  std::optional<std::string> channel;

  bool Check() {
    bool developerMode = c.current().DeveloperModeEnabled;
    if (c.body.developerModeEnabled) {
      developerMode = *c.body.developerModeEnabled;
      if (!developerMode) channel = std::string(kStableChannel);
    }
    if (developerMode && c.body.updaterChannel) channel = *c.body.updaterChannel;
    if (channel && !IsChannel(*channel)) {
      LogFailure(kErrorParsingChannel, Error(std::string(wire_text::kInvalidChannelType)));
      http::Error(c.w, kErrorParsingChannel, 500);
      return false;
    }
    return true;
  }

  void Apply() {
    if (c.body.developerModeEnabled)
      c.Set([&](auto& v) { v.DeveloperModeEnabled = *c.body.developerModeEnabled; });
    if (!channel) return;
    c.Set([&](auto& v) { v.UpdaterChannel = *channel; });
    // The updater serialises its own settings against running updates.
    c.host.SetUpdaterChannel(*channel);
  }
};

}  // namespace

// One "/preferences" request: the checks of every group, then their
// changes, each in the fixed order of the whole request.
struct PreferencesEndpoint::Request {
  Context c;
  AccessGroup access{c};
  FirewallGroup firewall{c};
  PortsGroup ports{c};
  VpnGroup vpn{c};
  NtpGroup ntp{c};
  DhcpGroup dhcp{c};
  ApnGroup apn{c};
  RebootGroup reboot{c};
  ChannelGroup channel{c};

  // Every check that can refuse the request, before anything changes.
  bool Check(const json& raw) {
    return access.CheckCapabilities(raw) && firewall.CheckGatewayRoutes() && firewall.CheckRdpGateways() &&
           firewall.CheckPortForwardings() && firewall.CheckNat() && firewall.CheckVncGateways() &&
           ports.Check() && vpn.Check() && ntp.Check() && dhcp.Check() && reboot.Check() && channel.Check() &&
           access.CheckPasswords();
  }

  // The changes in their order; false once one has failed (answered).
  bool Apply() {
    const PreferencesStruct& body = c.body;
    const Values before = c.current();
    if (!access.ApplyConnectionsPassword()) return false;
    if (body.connectionsEnabled) c.Set([&](auto& v) { v.ConnectionsEnabled = *body.connectionsEnabled; });
    firewall.ApplyRoutes();
    if (!firewall.ApplyNat() || !firewall.ApplyGateways()) return false;
    ports.Apply();
    access.ApplySettingsPassword();
    c.Set([&](auto& v) {
      if (body.settingsRequireAuth) v.SettingsRequireAuth = *body.settingsRequireAuth;
      if (body.vpnEnabled) v.VpnEnabled = *body.vpnEnabled;
      vpn.Apply(v);
      if (body.webrtcEnabled) v.WebrtcEnabled = *body.webrtcEnabled;
      if (body.remoteDesktopInteraction) v.RemoteDesktopInteraction = *body.remoteDesktopInteraction;
      if (body.remoteConsoleEnabled) v.RemoteConsoleEnabled = *body.remoteConsoleEnabled;
    });
    if (!apn.Apply() || !ntp.Apply() || !dhcp.Apply()) return false;
    reboot.Apply();
    channel.Apply();
    // A request that changed no value leaves the file alone.
    if (Status saved = c.current() == before ? Ok() : c.prefs().Save(); !saved) {
      LogFailure(kErrorSavingData, saved.error());
      http::Error(c.w, kErrorSavingData, 500);
      return false;
    }
    access.Audit();
    return true;
  }
};

bool validateConfigurableTcpPort(webserver::http::ResponseWriter& w, std::string_view name, std::int64_t port,
                                 const std::vector<std::int64_t>& allowedPorts,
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

std::int64_t configuredPreferencePort(std::int64_t preferenceValue, std::string_view fallback) {
  if (preferenceValue > 0) return preferenceValue;
  const std::string_view text = foundation::text::TrimSpace(fallback);
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return port;
}

PreferencesEndpoint::PreferencesEndpoint(Config config, Host& host)
    : config_(std::move(config)), host_(host) {}

void PreferencesEndpoint::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kPath, w, r, {"POST"})) return;
  if (config_.access == nullptr) {
    // Without an access control nobody can be told apart: fail closed.
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (!hp::verifyMiddleware(config_.access->Gate(), w, r)) return;

  Result<json> raw = hp::parseBody(r.body);
  Result<PreferencesStruct> decoded = raw ? Decode(*raw) : Result<PreferencesStruct>(raw.error());
  if (!decoded) {
    LogFailure(kErrorParsingData, decoded.error());
    http::Error(w, kErrorParsingData, 500);
    return;
  }

  // One writer at a time, and "/device" (shared) sees either none or all of
  // a request's changes.
  std::unique_lock writer(config_.writers);
  const PreferencesStruct body = std::move(*decoded);
  Request request{.c = {.w = w,
                        .r = r,
                        .body = body,
                        .config = config_,
                        .host = host_,
                        .hasStore = config_.access->HasStore()}};
  if (!request.Check(*raw)) return;
  if (!request.Apply()) return;
  w.WriteHeader(200);
}

}  // namespace lumora::app::preferences_endpoint
