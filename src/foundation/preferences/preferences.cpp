#include "foundation/preferences/preferences.hpp"

#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"

namespace lumora::preferences {
namespace {

constexpr std::string_view kSavingPreferences = "Saving preferences...";

using Member = std::variant<bool Preferences::*, std::int32_t Preferences::*, std::string Preferences::*>;

struct Entry {
  std::string_view key;
  std::string_view defaultValue;
  std::string_view jsonName;
  Member member;
};

// The file section, in declaration order.
constexpr std::array<Entry, 33> kEntries{{
    {kConnectionsEnabledKey, "true", "connectionsEnabled", &Preferences::ConnectionsEnabled},
    {kConnectionsPasswordKey, "", "connectionsPassword", &Preferences::ConnectionsPassword},
    {kVpnEnabledKey, "true", "vpnEnabled", &Preferences::VpnEnabled},
    {kVpnEnabledNetworkInterfacesKey, "", "vpnEnabledNetworkInterfaces",
     &Preferences::VpnEnabledNetworkInterfaces},
    {kVpnManualRoutesKey, "", "vpnManualRoutes", &Preferences::VpnManualRoutes},
    {kVpnWhitelistRangesKey, "", "vpnWhitelistRanges", &Preferences::VpnWhitelistRanges},
    {kVpnWebBookmarksKey, "", "vpnWebBookmarks", &Preferences::VpnWebBookmarks},
    {kFirewallPortForwardingsKey, "", "firewallPortForwardings", &Preferences::FirewallPortForwardings},
    {kFirewallOneToOneNatRulesKey, "", "firewallOneToOneNatRules", &Preferences::FirewallOneToOneNatRules},
    {kFirewallGatewayRoutesKey, "", "firewallGatewayRoutes", &Preferences::FirewallGatewayRoutes},
    {kFirewallVncGatewaysKey, "", "firewallVncGateways", &Preferences::FirewallVncGateways},
    {kFirewallRdpGatewaysKey, "", "firewallRdpGateways", &Preferences::FirewallRdpGateways},
    {kWebrtcEnabledKey, "true", "webrtcEnabled", &Preferences::WebrtcEnabled},
    {kRemoteDesktopInteractionKey, "true", "remoteDesktopInteraction",
     &Preferences::RemoteDesktopInteraction},
    {kRemoteConsoleEnabledKey, "false", "remoteConsoleEnabled", &Preferences::RemoteConsoleEnabled},
    {kWebServerEnabledKey, "true", "webServerEnabled", &Preferences::WebServerEnabled},
    {kWebServerPortKey, "3000", "webServerPort", &Preferences::WebServerPort},
    {kLocalWebServerPortKey, "4000", "localWebServerPort", &Preferences::LocalWebServerPort},
    {kRpcPortKey, "0", "rpcPort", &Preferences::RpcPort},
    {kUdpBroadcastPortKey, "0", "udpBroadcastPort", &Preferences::UdpBroadcastPort},
    {kSettingsRequireAuthKey, "false", "settingsRequireAuth", &Preferences::SettingsRequireAuth},
    {kSettingsPasswordKey, "", "settingsPassword", &Preferences::SettingsPassword},
    {kPreferredSupernodeUrlKey, "", "preferredSupernodeUrl", &Preferences::PreferredSupernodeUrl},
    {kMobileDataApnKey, "", "mobileDataApn", &Preferences::MobileDataApn},
    {kNtpServerEnabledKey, "false", "ntpServerEnabled", &Preferences::NtpServerEnabled},
    {kDhcpServerEnabledKey, "false", "dhcpServerEnabled", &Preferences::DhcpServerEnabled},
    {kDhcpServerRulesKey, "", "dhcpServerRules", &Preferences::DhcpServerRules},
    {kDhcpServerReservationsKey, "", "dhcpServerReservations", &Preferences::DhcpServerReservations},
    {kHiddenNetworkInterfacesKey, "", "hiddenNetworkInterfaces", &Preferences::HiddenNetworkInterfaces},
    {kAutoRebootEnabledKey, "false", "autoRebootEnabled", &Preferences::AutoRebootEnabled},
    {kAutoRebootTimeKey, "01:00", "autoRebootTime", &Preferences::AutoRebootTime},
    {kUpdaterChannelKey, "stable", "updaterChannel", &Preferences::UpdaterChannel},
    {kDeveloperModeEnabledKey, "false", "developerModeEnabled", &Preferences::DeveloperModeEnabled},
}};

template <class J>
void WriteJson(J& j, const Preferences& p) {
  j = J::object();
  for (const auto& entry : kEntries) {
    std::visit([&](auto member) { j[entry.jsonName] = p.*member; }, entry.member);
  }
}

template <class J>
void ReadJson(const J& j, Preferences& p) {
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

}  // namespace

Preferences Preferences::New(std::string fileName, Status* load_status) {
  Preferences preferences;
  preferences.fileName = std::move(fileName);
  Status status = preferences.Load();
  if (load_status != nullptr) *load_status = std::move(status);
  return preferences;
}

parser::Fields Preferences::Fields() {
  parser::Fields fields;
  fields.reserve(kEntries.size());
  for (const auto& entry : kEntries) {
    std::visit(
        [&](auto member) {
          fields.push_back(parser::Field{.envName = entry.key,
                                         .defaultLinux = {},
                                         .defaultValue = entry.defaultValue,
                                         .target = &(this->*member)});
        },
        entry.member);
  }
  return fields;
}

Status Preferences::Load() { return parser::ParseEnv(Fields(), fileName); }

Status Preferences::Save() {
  logger::Info(kSavingPreferences);
  return parser::SaveEnv(Fields(), fileName);
}

void to_json(nlohmann::json& j, const Preferences& p) { WriteJson(j, p); }
void from_json(const nlohmann::json& j, Preferences& p) { ReadJson(j, p); }
void to_json(nlohmann::ordered_json& j, const Preferences& p) { WriteJson(j, p); }
void from_json(const nlohmann::ordered_json& j, Preferences& p) { ReadJson(j, p); }

}  // namespace lumora::preferences
