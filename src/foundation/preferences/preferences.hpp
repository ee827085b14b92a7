#pragma once

// The preferences record: everything the device's operators may change while
// the runtime runs. It lives in ".preferences.env" in the data directory, is
// read at start and saved whole after every change; every key can also be
// overridden by an environment variable of the same name.
//
// List preferences are kept as text: their items' text forms joined by "|"
// (readers and writers in "foundation/preferences/items.hpp").
//
// The record has no lock of its own; concurrent changes are its users' concern.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::preferences {

inline constexpr std::string_view kPreferencesFileName = ".preferences.env";

// Settings-file keys.
inline constexpr std::string_view kConnectionsEnabledKey = "CONNECTIONS_ENABLED";
inline constexpr std::string_view kConnectionsPasswordKey = "CONNECTIONS_PASSWORD";
inline constexpr std::string_view kVpnEnabledKey = "VPN_ENABLED";
inline constexpr std::string_view kVpnEnabledNetworkInterfacesKey = "VPN_ENABLED_NETWORK_INTERFACES";
inline constexpr std::string_view kVpnManualRoutesKey = "VPN_MANUAL_ROUTES";
inline constexpr std::string_view kVpnWhitelistRangesKey = "VPN_WHITELIST_RANGES";
inline constexpr std::string_view kVpnWebBookmarksKey = "VPN_WEB_BOOKMARKS";
inline constexpr std::string_view kFirewallPortForwardingsKey = "FIREWALL_PORT_FORWARDINGS";
inline constexpr std::string_view kFirewallOneToOneNatRulesKey = "FIREWALL_ONE_TO_ONE_NAT_RULES";
inline constexpr std::string_view kFirewallGatewayRoutesKey = "FIREWALL_GATEWAY_ROUTES";
inline constexpr std::string_view kFirewallVncGatewaysKey = "FIREWALL_VNC_GATEWAYS";
inline constexpr std::string_view kFirewallRdpGatewaysKey = "FIREWALL_RDP_GATEWAYS";
inline constexpr std::string_view kWebrtcEnabledKey = "WEBRTC_ENABLED";
inline constexpr std::string_view kRemoteDesktopInteractionKey = "REMOTE_DESKTOP_INTERACTION";
inline constexpr std::string_view kRemoteConsoleEnabledKey = "REMOTE_CONSOLE_ENABLED";
inline constexpr std::string_view kWebServerEnabledKey = "WEB_SERVER_ENABLED";
inline constexpr std::string_view kWebServerPortKey = "WEB_SERVER_PORT";
inline constexpr std::string_view kLocalWebServerPortKey = "LOCAL_WEB_SERVER_PORT";
inline constexpr std::string_view kRpcPortKey = "RPC_PORT";
inline constexpr std::string_view kUdpBroadcastPortKey = "UDP_BROADCAST_PORT";
inline constexpr std::string_view kSettingsRequireAuthKey = "SETTINGS_REQUIRE_AUTH";
inline constexpr std::string_view kSettingsPasswordKey = "SETTINGS_PASSWORD";
inline constexpr std::string_view kPreferredSupernodeUrlKey = "PREFERRED_SUPERNODE_URL";
inline constexpr std::string_view kMobileDataApnKey = "MOBILE_DATA_APN";
inline constexpr std::string_view kNtpServerEnabledKey = "NTP_SERVER_ENABLED";
inline constexpr std::string_view kDhcpServerEnabledKey = "DHCP_SERVER_ENABLED";
inline constexpr std::string_view kDhcpServerRulesKey = "DHCP_SERVER_RULES";
inline constexpr std::string_view kDhcpServerReservationsKey = "DHCP_SERVER_RESERVATIONS";
inline constexpr std::string_view kHiddenNetworkInterfacesKey = "HIDDEN_NETWORK_INTERFACES";
inline constexpr std::string_view kAutoRebootEnabledKey = "AUTO_REBOOT_ENABLED";
inline constexpr std::string_view kAutoRebootTimeKey = "AUTO_REBOOT_TIME";
inline constexpr std::string_view kUpdaterChannelKey = "UPDATER_CHANNEL";
inline constexpr std::string_view kDeveloperModeEnabledKey = "DEVELOPER_MODE_ENABLED";

class Preferences {
 public:
  // A record for the file, loaded from it. A failed load still gives a
  // record: it holds the defaults (the engine has logged the failure), and the
  // error is stored in *load_status when given.
  static Preferences New(std::string fileName, Status* load_status = nullptr);

  // A record holding the defaults, not bound to a file until fileName is set.
  Preferences() = default;

  // Fills the record from the environment, the file and the defaults.
  Status Load();
  // Logs "Saving preferences..." and writes the whole record to the file.
  Status Save();

  // The settings-file binding of every field, in file-section order. The
  // fields point into this record.
  parser::Fields Fields();

  std::string fileName;

  bool ConnectionsEnabled = true;
  std::string ConnectionsPassword;  // bcrypt hash when set by the runtime
  bool VpnEnabled = true;
  std::string VpnEnabledNetworkInterfaces;
  std::string VpnManualRoutes;           // list of manual routes
  std::string VpnWhitelistRanges;        // list of address ranges
  std::string VpnWebBookmarks;           // list of web bookmarks
  std::string FirewallPortForwardings;   // list of port forwardings
  std::string FirewallOneToOneNatRules;  // list of 1:1 NAT rules
  std::string FirewallGatewayRoutes;     // list of gateway routes
  std::string FirewallVncGateways;       // list of VNC gateways
  std::string FirewallRdpGateways;       // list of RDP gateways
  bool WebrtcEnabled = true;
  bool RemoteDesktopInteraction = true;
  bool RemoteConsoleEnabled = false;
  bool WebServerEnabled = true;
  std::int32_t WebServerPort = 3000;
  std::int32_t LocalWebServerPort = 4000;
  std::int32_t RpcPort = 0;           // above 0: the privileged RPC port
  std::int32_t UdpBroadcastPort = 0;  // above 0: the discovery port
  bool SettingsRequireAuth = false;
  std::string SettingsPassword;  // bcrypt hash when set by the runtime
  std::string PreferredSupernodeUrl;
  std::string MobileDataApn;
  bool NtpServerEnabled = false;
  bool DhcpServerEnabled = false;
  std::string DhcpServerRules;         // list of DHCP rules
  std::string DhcpServerReservations;  // list of DHCP reservations
  std::string HiddenNetworkInterfaces;
  bool AutoRebootEnabled = false;
  std::string AutoRebootTime = "01:00";   // "HH:MM"
  std::string UpdaterChannel = "stable";  // "stable", "beta" or "alpha"
  bool DeveloperModeEnabled = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// JSON form with the record's JSON names, in file-section order (fileName is
// not part of it). Reading leaves fields of missing or null members as they
// are; a member of the wrong type throws nlohmann::json::exception.
void to_json(nlohmann::json& j, const Preferences& p);
void from_json(const nlohmann::json& j, Preferences& p);
void to_json(nlohmann::ordered_json& j, const Preferences& p);
void from_json(const nlohmann::ordered_json& j, Preferences& p);

}  // namespace lumora::preferences
