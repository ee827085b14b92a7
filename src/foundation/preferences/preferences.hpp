#pragma once

// The preferences record: everything the device's operators may change while
// the runtime runs. It lives in ".preferences.env" in the data directory, is
// read at start and saved whole after every change; every key can also be
// overridden by an environment variable of the same name.
//
// List preferences are kept as text: their items' text forms joined by "|"
// (readers and writers in "foundation/preferences/items.hpp").
//
// The record is shared by the web handlers, the cloud poller and the
// device login, which read and change it from their own threads: its values
// are guarded by a lock of its own (see Preferences).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::foundation::preferences {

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

// The values of the record, as plain data: what a snapshot holds and what
// the visitors of Preferences::Read and Preferences::Update see.
struct Values {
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

  friend bool operator==(const Values&, const Values&) = default;
};

// The record. Its values are inherited from Values and can still be used
// directly while the record is not shared (set-up before the runtime starts,
// tests); once it is shared, they are read and changed through Snapshot,
// Read and Update, which hold preferencesMu.
class Preferences : public Values {
 public:
  // A record for the file, loaded from it. A failed load still gives a
  // record: it holds the defaults (the engine has logged the failure), and the
  // error is stored in *load_status when given.
  static Preferences New(std::string fileName, Status* load_status = nullptr);

  // A record holding the defaults, not bound to a file until fileName is set.
  Preferences() = default;
  // Copies the values (a snapshot of `other`'s, under its lock) and the file
  // name; the locks are not copied.
  Preferences(const Preferences& other);
  Preferences& operator=(const Preferences& other);

  // Fills the record from the environment, the file and the defaults. The
  // file is read into a copy; the copy then replaces the values.
  Status Load();
  // Logs "Saving preferences..." and writes a snapshot of the whole record
  // to the file. Saves run one at a time, so the file ends up holding the
  // values of the last Save.
  Status Save();

  // The settings-file binding of every field, in file-section order. The
  // fields point into this record: only for a record that is not shared.
  parser::Fields Fields();

  // A copy of the values.
  Values Snapshot() const;
  // Calls f(const Values&) with preferencesMu held and returns its result.
  template <class F>
  decltype(auto) Read(F&& f) const {
    std::lock_guard lock(preferencesMu);
    return std::forward<F>(f)(static_cast<const Values&>(*this));
  }
  // Calls f(Values&) with preferencesMu held, so that its changes are seen
  // whole by every reader, and returns its result. Saving is the caller's
  // next step (Save), outside the visitor.
  template <class F>
  decltype(auto) Update(F&& f) {
    std::lock_guard lock(preferencesMu);
    return std::forward<F>(f)(static_cast<Values&>(*this));
  }

  // Set before the record is shared; not guarded.
  std::string fileName;

  // Equal values (compared on snapshots) and equal file names.
  friend bool operator==(const Preferences& a, const Preferences& b);

 private:
  // preferencesMu guards the values (the Values base). It is held only to
  // copy or change values in memory: never across file work (Load and Save
  // work on copies), a blocking call, an await or a callback other than the
  // visitor of Read/Update, and a visitor must only read or change values
  // (never call this record or take another lock). It is thus the innermost
  // lock: it may be taken while any other lock is held and no lock is taken
  // while it is held.
  mutable std::mutex preferencesMu;
  // preferencesSaveMu makes Saves run one at a time. It is held across the
  // file write and taken before preferencesMu (for the snapshot), never
  // while preferencesMu is held.
  std::mutex preferencesSaveMu;
};

// JSON form with the record's JSON names, in file-section order (fileName is
// not part of it). Reading leaves fields of missing or null members as they
// are; a member of the wrong type throws nlohmann::json::exception.
// A record is written from a snapshot and read under its lock; a member of
// the wrong type then leaves the record unchanged.
void to_json(nlohmann::json& j, const Values& p);
void from_json(const nlohmann::json& j, Values& p);
void to_json(nlohmann::ordered_json& j, const Values& p);
void from_json(const nlohmann::ordered_json& j, Values& p);
void to_json(nlohmann::json& j, const Preferences& p);
void from_json(const nlohmann::json& j, Preferences& p);
void to_json(nlohmann::ordered_json& j, const Preferences& p);
void from_json(const nlohmann::ordered_json& j, Preferences& p);

}  // namespace lumora::foundation::preferences
