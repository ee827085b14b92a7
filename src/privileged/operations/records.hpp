#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

// The argument and reply records of the privileged operations, and their
// form on the privileged RPC.
//
// On the RPC a record is a JSON object whose members are the record's field
// names ("Enabled", "Rules", "ConnectionID" ...). The network records nested
// in them travel the same way, by their field names, not by the members of
// their web-API form:
//
//   DhcpServerRule         {"Network", "Range": {"Start", "End"}, "Gateway", "Dns": [texts]}
//   DhcpServerReservation  {"MacAddress", "Ip", "Hostname", "LeaseTime"}
//   DhcpLease              {"Expiration": Unix time in nanoseconds, "MacAddress", "Ip",
//                           "Hostname", "ClientId"}
//
// The connection profile of SetNetworkInterfaceArgs is carried as the JSON
// object the caller sent, which names the profile's fields the same way
// ({"Connection": {"InterfaceName", "AutoConnect", ...}, "IPv4": {"Method",
// "Addresses": {"Rows": [{"Address", "Mask", "Gateway"}]}, ...}}); the root
// side hands it to the network back-end as it came.
//
// Reading is strict about types and lenient about absence, like the
// platform's record encodings: a member that is missing or null leaves its
// field at the zero value, a member of another type is refused with an
// error that names it ("privileged RPC argument Rules[0].Gateway must be a
// text"). The value itself must be an object. Members that no field names
// are ignored. Nothing here throws.
namespace lumora::privileged::operations {

namespace network_records = foundation::network_records;

inline constexpr std::string_view kErrArgumentType = "privileged RPC argument{} must be {}";
inline constexpr std::string_view kErrReplyType = "privileged RPC reply{} must be {}";

struct SetDhcpServerArgs {
  bool Enabled = false;
  std::vector<network_records::DhcpServerRule> Rules;
  std::vector<network_records::DhcpServerReservation> Reservations;
  friend bool operator==(const SetDhcpServerArgs&, const SetDhcpServerArgs&) = default;
};

struct SetNetworkInterfaceArgs {
  // The interface name.
  std::string Name;
  // The connection profile (see above); an empty object for an empty one.
  nlohmann::json Profile = nlohmann::json::object();
  friend bool operator==(const SetNetworkInterfaceArgs&, const SetNetworkInterfaceArgs&) = default;
};

struct SetChronyArgs {
  std::string ClientMode;
  std::vector<std::string> ClientServers;
  bool ServerEnabled = false;
  friend bool operator==(const SetChronyArgs&, const SetChronyArgs&) = default;
};

struct SetNtpArgs {
  std::string ClientMode;
  std::vector<std::string> ClientServers;
  bool ServerEnabled = false;
  // ServerEnabled means something only when this is true.
  bool ServerEnabledSet = false;
  friend bool operator==(const SetNtpArgs&, const SetNtpArgs&) = default;
};

struct SetNtpServersLegacyArgs {
  bool Automatic = false;
  std::vector<std::string> Servers;
  friend bool operator==(const SetNtpServersLegacyArgs&, const SetNtpServersLegacyArgs&) = default;
};

struct ServiceCommandArgs {
  std::string Action;
  friend bool operator==(const ServiceCommandArgs&, const ServiceCommandArgs&) = default;
};

struct UpdateHelperArgs {
  // The installed executable the update replaces.
  std::string TargetExecutable;
  std::string Channel;
  std::string Version;
  // The cloud connection the update was asked for; 0 for none.
  std::int64_t ConnectionID = 0;
  friend bool operator==(const UpdateHelperArgs&, const UpdateHelperArgs&) = default;
};

// The version a restarted runtime runs, marked healthy for the update
// guard of the service's data directory.
struct MarkUpdateHealthyArgs {
  std::string Version;
  friend bool operator==(const MarkUpdateHealthyArgs&, const MarkUpdateHealthyArgs&) = default;
};

struct UpdateFilesystemArgs {
  std::string TargetExecutable;
  friend bool operator==(const UpdateFilesystemArgs&, const UpdateFilesystemArgs&) = default;
};

struct VpnFirewallArgs {
  // The TAP device.
  std::string Tap;
  // The interfaces whose networks are shared.
  std::vector<std::string> NetworkInterfaces;
  // Networks, each an address, "/" and a prefix length or dotted mask.
  std::vector<std::string> ManualRoutes;
  // Address ranges, each the first and last IPv4 address joined by "-".
  std::vector<std::string> WhitelistRanges;
  friend bool operator==(const VpnFirewallArgs&, const VpnFirewallArgs&) = default;
};

struct VpnStartEdgeArgs {
  std::string EdgePath;
  // The edge's command line without the program.
  std::vector<std::string> Args;
  // May be empty: no pid file.
  std::string PidFile;
  friend bool operator==(const VpnStartEdgeArgs&, const VpnStartEdgeArgs&) = default;
};

struct VpnStartEdgeReply {
  std::int64_t Pid = 0;
  friend bool operator==(const VpnStartEdgeReply&, const VpnStartEdgeReply&) = default;
};

struct VpnObserveEdgePathArgs {
  std::string PeerIP;
  friend bool operator==(const VpnObserveEdgePathArgs&, const VpnObserveEdgePathArgs&) = default;
};

struct VpnObserveEdgePathReply {
  std::string Path;
  std::string Reason;
  std::int64_t LastSeenUnix = 0;
  std::int64_t LastP2PUnix = 0;
  friend bool operator==(const VpnObserveEdgePathReply&, const VpnObserveEdgePathReply&) = default;
};

struct VpnEnsureEdgeFirewallRuleArgs {
  std::string ExePath;
  std::string AppName;
  friend bool operator==(const VpnEnsureEdgeFirewallRuleArgs&,
                         const VpnEnsureEdgeFirewallRuleArgs&) = default;
};

// The RPC forms. ToRpc never fails; FromRpc fills `out` from `value` or
// names the first member of a wrong type. `what` is the word of the error
// texts: kErrArgumentType for an argument, kErrReplyType for a reply.
nlohmann::json ToRpc(const network_records::DhcpServerRule& v);
nlohmann::json ToRpc(const network_records::DhcpServerReservation& v);
nlohmann::json ToRpc(const network_records::DhcpLease& v);
nlohmann::json ToRpc(const SetDhcpServerArgs& v);
nlohmann::json ToRpc(const SetNetworkInterfaceArgs& v);
nlohmann::json ToRpc(const SetChronyArgs& v);
nlohmann::json ToRpc(const SetNtpArgs& v);
nlohmann::json ToRpc(const SetNtpServersLegacyArgs& v);
nlohmann::json ToRpc(const ServiceCommandArgs& v);
nlohmann::json ToRpc(const UpdateHelperArgs& v);
nlohmann::json ToRpc(const UpdateFilesystemArgs& v);
nlohmann::json ToRpc(const MarkUpdateHealthyArgs& v);
nlohmann::json ToRpc(const VpnFirewallArgs& v);
nlohmann::json ToRpc(const VpnStartEdgeArgs& v);
nlohmann::json ToRpc(const VpnStartEdgeReply& v);
nlohmann::json ToRpc(const VpnObserveEdgePathArgs& v);
nlohmann::json ToRpc(const VpnObserveEdgePathReply& v);
nlohmann::json ToRpc(const VpnEnsureEdgeFirewallRuleArgs& v);

Status FromRpc(const nlohmann::json& value, network_records::DhcpLease& out,
               std::string_view what = kErrReplyType);
Status FromRpc(const nlohmann::json& value, SetDhcpServerArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, SetNetworkInterfaceArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, SetChronyArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, SetNtpArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, SetNtpServersLegacyArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, ServiceCommandArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, UpdateHelperArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, MarkUpdateHealthyArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, UpdateFilesystemArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, VpnFirewallArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, VpnStartEdgeArgs& out, std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, VpnStartEdgeReply& out, std::string_view what = kErrReplyType);
Status FromRpc(const nlohmann::json& value, VpnObserveEdgePathArgs& out,
               std::string_view what = kErrArgumentType);
Status FromRpc(const nlohmann::json& value, VpnObserveEdgePathReply& out,
               std::string_view what = kErrReplyType);
Status FromRpc(const nlohmann::json& value, VpnEnsureEdgeFirewallRuleArgs& out,
               std::string_view what = kErrArgumentType);

// The plain values some operations take or reply: a text, a boolean, a
// list of texts and a list of leases. Unlike a record member, the value
// itself must be of its type (null is refused).
Result<std::string> TextFromRpc(const nlohmann::json& value, std::string_view what = kErrArgumentType);
Result<bool> BoolFromRpc(const nlohmann::json& value, std::string_view what = kErrArgumentType);
Result<std::vector<std::string>> TextListFromRpc(const nlohmann::json& value,
                                                 std::string_view what = kErrArgumentType);
Result<std::vector<network_records::DhcpLease>> LeasesFromRpc(const nlohmann::json& value,
                                                              std::string_view what = kErrReplyType);
nlohmann::json LeasesToRpc(const std::vector<network_records::DhcpLease>& leases);

}  // namespace lumora::privileged::operations
