#include "foundation/preferences/preferences.hpp"

#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::preferences {
namespace {

constexpr std::string_view kSavingPreferences = "Saving preferences...";

using Member = std::variant<bool Values::*, std::int32_t Values::*, std::string Values::*>;

struct Entry {
  std::string_view key;
  std::string_view defaultValue;
  std::string_view jsonName;
  Member member;
};

// The file section, in declaration order.
constexpr std::array<Entry, 33> kEntries{{
    {kConnectionsEnabledKey, "true", "connectionsEnabled", &Values::ConnectionsEnabled},
    {kConnectionsPasswordKey, "", "connectionsPassword", &Values::ConnectionsPassword},
    {kVpnEnabledKey, "true", "vpnEnabled", &Values::VpnEnabled},
    {kVpnEnabledNetworkInterfacesKey, "", "vpnEnabledNetworkInterfaces",
     &Values::VpnEnabledNetworkInterfaces},
    {kVpnManualRoutesKey, "", "vpnManualRoutes", &Values::VpnManualRoutes},
    {kVpnWhitelistRangesKey, "", "vpnWhitelistRanges", &Values::VpnWhitelistRanges},
    {kVpnWebBookmarksKey, "", "vpnWebBookmarks", &Values::VpnWebBookmarks},
    {kFirewallPortForwardingsKey, "", "firewallPortForwardings", &Values::FirewallPortForwardings},
    {kFirewallOneToOneNatRulesKey, "", "firewallOneToOneNatRules", &Values::FirewallOneToOneNatRules},
    {kFirewallGatewayRoutesKey, "", "firewallGatewayRoutes", &Values::FirewallGatewayRoutes},
    {kFirewallVncGatewaysKey, "", "firewallVncGateways", &Values::FirewallVncGateways},
    {kFirewallRdpGatewaysKey, "", "firewallRdpGateways", &Values::FirewallRdpGateways},
    {kWebrtcEnabledKey, "true", "webrtcEnabled", &Values::WebrtcEnabled},
    {kRemoteDesktopInteractionKey, "true", "remoteDesktopInteraction", &Values::RemoteDesktopInteraction},
    {kRemoteConsoleEnabledKey, "false", "remoteConsoleEnabled", &Values::RemoteConsoleEnabled},
    {kWebServerEnabledKey, "true", "webServerEnabled", &Values::WebServerEnabled},
    {kWebServerPortKey, "3000", "webServerPort", &Values::WebServerPort},
    {kLocalWebServerPortKey, "4000", "localWebServerPort", &Values::LocalWebServerPort},
    {kRpcPortKey, "0", "rpcPort", &Values::RpcPort},
    {kUdpBroadcastPortKey, "0", "udpBroadcastPort", &Values::UdpBroadcastPort},
    {kSettingsRequireAuthKey, "false", "settingsRequireAuth", &Values::SettingsRequireAuth},
    {kSettingsPasswordKey, "", "settingsPassword", &Values::SettingsPassword},
    {kPreferredSupernodeUrlKey, "", "preferredSupernodeUrl", &Values::PreferredSupernodeUrl},
    {kMobileDataApnKey, "", "mobileDataApn", &Values::MobileDataApn},
    {kNtpServerEnabledKey, "false", "ntpServerEnabled", &Values::NtpServerEnabled},
    {kDhcpServerEnabledKey, "false", "dhcpServerEnabled", &Values::DhcpServerEnabled},
    {kDhcpServerRulesKey, "", "dhcpServerRules", &Values::DhcpServerRules},
    {kDhcpServerReservationsKey, "", "dhcpServerReservations", &Values::DhcpServerReservations},
    {kHiddenNetworkInterfacesKey, "", "hiddenNetworkInterfaces", &Values::HiddenNetworkInterfaces},
    {kAutoRebootEnabledKey, "false", "autoRebootEnabled", &Values::AutoRebootEnabled},
    {kAutoRebootTimeKey, "01:00", "autoRebootTime", &Values::AutoRebootTime},
    {kUpdaterChannelKey, "stable", "updaterChannel", &Values::UpdaterChannel},
    {kDeveloperModeEnabledKey, "false", "developerModeEnabled", &Values::DeveloperModeEnabled},
}};

template <class J>
void WriteJson(J& j, const Values& p) {
  j = J::object();
  for (const auto& entry : kEntries) {
    std::visit([&](auto member) { j[entry.jsonName] = p.*member; }, entry.member);
  }
}

template <class J>
void ReadJson(const J& j, Values& p) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw J::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
  for (const auto& entry : kEntries) {
    const auto it = j.find(entry.jsonName);
    if (it == j.end() || it->is_null()) continue;
    std::visit(
        [&](auto member) {
          using Value = std::remove_reference_t<decltype(p.*member)>;
          p.*member = it->template get<Value>();
        },
        entry.member);
  }
}

// The settings-file binding of every value of `values`.
parser::Fields FieldsOf(Values& values) {
  parser::Fields fields;
  fields.reserve(kEntries.size());
  for (const auto& entry : kEntries) {
    std::visit(
        [&](auto member) {
          fields.push_back(parser::Field{.envName = entry.key,
                                         .defaultLinux = {},
                                         .defaultValue = entry.defaultValue,
                                         .target = &(values.*member)});
        },
        entry.member);
  }
  return fields;
}

// Reads into a copy, so that a member of the wrong type changes nothing.
template <class J>
void ReadJsonInto(const J& j, Preferences& p) {
  p.Update([&](Values& values) {
    Values changed = values;
    ReadJson(j, changed);
    values = std::move(changed);
  });
}

}  // namespace

Preferences Preferences::New(std::string fileName, Status* load_status) {
  Preferences preferences;
  preferences.fileName = std::move(fileName);
  Status status = preferences.Load();
  if (load_status != nullptr) *load_status = std::move(status);
  return preferences;
}

Preferences::Preferences(const Preferences& other) : Values(other.Snapshot()), fileName(other.fileName) {}

Preferences& Preferences::operator=(const Preferences& other) {
  if (this == &other) return *this;
  // One lock at a time: the snapshot under other's, the copy under ours.
  Values values = other.Snapshot();
  {
    std::lock_guard lock(preferencesMu);
    static_cast<Values&>(*this) = std::move(values);
  }
  fileName = other.fileName;
  return *this;
}

bool operator==(const Preferences& a, const Preferences& b) {
  if (&a == &b) return true;
  return a.fileName == b.fileName && a.Snapshot() == b.Snapshot();
}

parser::Fields Preferences::Fields() { return FieldsOf(*this); }

Values Preferences::Snapshot() const {
  std::lock_guard lock(preferencesMu);
  return static_cast<const Values&>(*this);
}

Status Preferences::Load() {
  Values loaded = Snapshot();
  Status status = parser::ParseEnv(FieldsOf(loaded), fileName);
  std::lock_guard lock(preferencesMu);
  static_cast<Values&>(*this) = std::move(loaded);
  return status;
}

Status Preferences::Save() {
  std::lock_guard save(preferencesSaveMu);
  Values saved = Snapshot();
  logger::Info(kSavingPreferences);
  return parser::SaveEnv(FieldsOf(saved), fileName);
}

void to_json(nlohmann::json& j, const Values& p) { WriteJson(j, p); }
void from_json(const nlohmann::json& j, Values& p) { ReadJson(j, p); }
void to_json(nlohmann::ordered_json& j, const Values& p) { WriteJson(j, p); }
void from_json(const nlohmann::ordered_json& j, Values& p) { ReadJson(j, p); }
void to_json(nlohmann::json& j, const Preferences& p) { WriteJson(j, p.Snapshot()); }
void from_json(const nlohmann::json& j, Preferences& p) { ReadJsonInto(j, p); }
void to_json(nlohmann::ordered_json& j, const Preferences& p) { WriteJson(j, p.Snapshot()); }
void from_json(const nlohmann::ordered_json& j, Preferences& p) { ReadJsonInto(j, p); }

}  // namespace lumora::foundation::preferences
