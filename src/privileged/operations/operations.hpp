#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "privileged/operations/backends.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/operations/records.hpp"
#include "privileged/operations/service_manager.hpp"

namespace lumora::privileged::rpc {
class Registry;
}  // namespace lumora::privileged::rpc

// clang-format off
// The operations of the privileged service ("Handler." + the operation),
// one per line as "operation: argument -> reply; class; words / audit label".
//
//   Ping: ignored -> true; any; -
//   HelperScope: ignored -> scope label; any; -
//   InitPortForwarding: list of script items -> ack; system; "port forwarding" / "port-forwarding:init"
//   ResetPortForwarding: list of script items -> ack; system; "port forwarding" / "port-forwarding:reset"
//   InitOneToOneNat: list of script items -> ack; system; "one-to-one nat" / "one-to-one-nat:init"
//   ResetOneToOneNat: list of script items -> ack; system; "one-to-one nat" / "one-to-one-nat:reset"
//   InitGatewayRoutes: list of script items -> ack; system; "gateway routes" / "gateway-routes:init"
//   ResetGatewayRoutes: list of script items -> ack; system; "gateway routes" / "gateway-routes:reset"
//   SetApn: text -> ack; system; "mobile apn" / "mobile-apn:set"
//   SetDhcpServer: SetDhcpServerArgs -> ack; system; "dhcp server" / "dhcp-server:set"
//   GetDhcpLeases: ignored -> leases; system; "dhcp leases" / "dhcp-leases:read"
//   SetNetworkInterface: SetNetworkInterfaceArgs -> ack; system; "network interface" / "network-interface:set"
//   SetChrony: SetChronyArgs -> ack; system; "chrony" / "chrony:set"
//   SetNtp: SetNtpArgs -> ack; system; "ntp" / "ntp:set"
//   SetAutomaticNtpLegacy: boolean -> ack; system; "ntp legacy" / "ntp-legacy:automatic"
//   SetNtpServersLegacy: SetNtpServersLegacyArgs -> ack; system; "ntp legacy" / "ntp-legacy:servers"
//   ServiceCommand: ServiceCommandArgs -> ack; service; "service command" / "service:<action>"
//   StartUpdateHelper: UpdateHelperArgs -> ack; supervisor only; "update helper start" / "update-helper:start"
//   PrepareUpdateFilesystem: UpdateFilesystemArgs -> ack; supervisor only; "update filesystem preparation" / "update-filesystem:prepare"
//   NightWardenPrepareForUpdate: ignored -> ack; supervisor only; "nightwarden update preparation" / "nightwarden:prepare-update"
//   MarkUpdateHealthy: MarkUpdateHealthyArgs -> ack; supervisor only; "update health mark" / "update-guard:mark-healthy"
//   ShutdownPrivilegedHelper: ignored -> ack; helper only; - / "helper:shutdown"
//   ShutdownVpnDriverHelper: ignored -> ack; vpn-driver helper only; - / "helper:shutdown"
//   ReinstallVpnDriver: boolean: confirmed -> ack; vpn-driver; "vpn driver" / "vpn-driver:reinstall"
//   VpnInitFirewall: VpnFirewallArgs -> ack; system; "vpn firewall" / "vpn-firewall:init"
//   VpnResetFirewall: VpnFirewallArgs -> ack; system; "vpn firewall" / "vpn-firewall:reset"
//   VpnAddRoutes: list of texts -> ack; system; "vpn routes" / "vpn-routes:add"
//   VpnResetRoutes: list of texts -> ack; system; "vpn routes" / "vpn-routes:reset"
//   VpnGetTapIp: list of texts -> text; system; "vpn tap ip" / "vpn-tap-ip:get"
//   VpnStartEdge: VpnStartEdgeArgs -> VpnStartEdgeReply; system; "vpn edge" / "vpn-edge:start"
//   VpnStopEdge: ignored -> ack; system; "vpn edge" / "vpn-edge:stop"
//   VpnEdgeRunning: ignored -> boolean; system; "vpn edge" / -
//   VpnObserveEdgePath: VpnObserveEdgePathArgs -> VpnObserveEdgePathReply; system; "vpn edge path" / -
//   VpnEnsureEdgeFirewallRule: VpnEnsureEdgeFirewallRuleArgs -> ack; system; "vpn edge firewall" / "vpn-edge-firewall:ensure"
//
// clang-format on
// (The two remote-desktop operations, CtrlAltDel and RemoteDesktopRobot,
// are the input robot's and register from there.)
//
// Every operation runs in this order: the policy check of its class (a
// refusal is returned with nothing audited or done); its argument read and
// checked (a wrong type or a field that fails its check is refused the same
// way; see detail/checks.hpp); the audit line, where it has a label; the
// work; the reply. An acknowledgement is true exactly when the work
// succeeded; a data reply is sent only on success, the error otherwise.
// Operations whose back-end is not part of the build audit and then fail
// with "<words> not available in this build".
namespace lumora::privileged::operations {

inline constexpr std::string_view kOperationPing = "Ping";
inline constexpr std::string_view kOperationHelperScope = "HelperScope";
inline constexpr std::string_view kOperationInitPortForwarding = "InitPortForwarding";
inline constexpr std::string_view kOperationResetPortForwarding = "ResetPortForwarding";
inline constexpr std::string_view kOperationInitOneToOneNat = "InitOneToOneNat";
inline constexpr std::string_view kOperationResetOneToOneNat = "ResetOneToOneNat";
inline constexpr std::string_view kOperationInitGatewayRoutes = "InitGatewayRoutes";
inline constexpr std::string_view kOperationResetGatewayRoutes = "ResetGatewayRoutes";
inline constexpr std::string_view kOperationSetApn = "SetApn";
inline constexpr std::string_view kOperationSetDhcpServer = "SetDhcpServer";
inline constexpr std::string_view kOperationGetDhcpLeases = "GetDhcpLeases";
inline constexpr std::string_view kOperationSetNetworkInterface = "SetNetworkInterface";
inline constexpr std::string_view kOperationSetChrony = "SetChrony";
inline constexpr std::string_view kOperationSetNtp = "SetNtp";
inline constexpr std::string_view kOperationSetAutomaticNtpLegacy = "SetAutomaticNtpLegacy";
inline constexpr std::string_view kOperationSetNtpServersLegacy = "SetNtpServersLegacy";
inline constexpr std::string_view kOperationServiceCommand = "ServiceCommand";
inline constexpr std::string_view kOperationStartUpdateHelper = "StartUpdateHelper";
inline constexpr std::string_view kOperationPrepareUpdateFilesystem = "PrepareUpdateFilesystem";
inline constexpr std::string_view kOperationNightWardenPrepareForUpdate = "NightWardenPrepareForUpdate";
inline constexpr std::string_view kOperationMarkUpdateHealthy = "MarkUpdateHealthy";
inline constexpr std::string_view kOperationShutdownPrivilegedHelper = "ShutdownPrivilegedHelper";
inline constexpr std::string_view kOperationShutdownVpnDriverHelper = "ShutdownVpnDriverHelper";
inline constexpr std::string_view kOperationReinstallVpnDriver = "ReinstallVpnDriver";
inline constexpr std::string_view kOperationVpnInitFirewall = "VpnInitFirewall";
inline constexpr std::string_view kOperationVpnResetFirewall = "VpnResetFirewall";
inline constexpr std::string_view kOperationVpnAddRoutes = "VpnAddRoutes";
inline constexpr std::string_view kOperationVpnResetRoutes = "VpnResetRoutes";
inline constexpr std::string_view kOperationVpnGetTapIp = "VpnGetTapIp";
inline constexpr std::string_view kOperationVpnStartEdge = "VpnStartEdge";
inline constexpr std::string_view kOperationVpnStopEdge = "VpnStopEdge";
inline constexpr std::string_view kOperationVpnEdgeRunning = "VpnEdgeRunning";
inline constexpr std::string_view kOperationVpnObserveEdgePath = "VpnObserveEdgePath";
inline constexpr std::string_view kOperationVpnEnsureEdgeFirewallRule = "VpnEnsureEdgeFirewallRule";

inline constexpr std::string_view kMethodPing = "Handler.Ping";
inline constexpr std::string_view kMethodHelperScope = "Handler.HelperScope";
inline constexpr std::string_view kMethodInitPortForwarding = "Handler.InitPortForwarding";
inline constexpr std::string_view kMethodResetPortForwarding = "Handler.ResetPortForwarding";
inline constexpr std::string_view kMethodInitOneToOneNat = "Handler.InitOneToOneNat";
inline constexpr std::string_view kMethodResetOneToOneNat = "Handler.ResetOneToOneNat";
inline constexpr std::string_view kMethodInitGatewayRoutes = "Handler.InitGatewayRoutes";
inline constexpr std::string_view kMethodResetGatewayRoutes = "Handler.ResetGatewayRoutes";
inline constexpr std::string_view kMethodSetApn = "Handler.SetApn";
inline constexpr std::string_view kMethodSetDhcpServer = "Handler.SetDhcpServer";
inline constexpr std::string_view kMethodGetDhcpLeases = "Handler.GetDhcpLeases";
inline constexpr std::string_view kMethodSetNetworkInterface = "Handler.SetNetworkInterface";
inline constexpr std::string_view kMethodSetChrony = "Handler.SetChrony";
inline constexpr std::string_view kMethodSetNtp = "Handler.SetNtp";
inline constexpr std::string_view kMethodSetAutomaticNtpLegacy = "Handler.SetAutomaticNtpLegacy";
inline constexpr std::string_view kMethodSetNtpServersLegacy = "Handler.SetNtpServersLegacy";
inline constexpr std::string_view kMethodServiceCommand = "Handler.ServiceCommand";
inline constexpr std::string_view kMethodStartUpdateHelper = "Handler.StartUpdateHelper";
inline constexpr std::string_view kMethodPrepareUpdateFilesystem = "Handler.PrepareUpdateFilesystem";
inline constexpr std::string_view kMethodNightWardenPrepareForUpdate = "Handler.NightWardenPrepareForUpdate";
inline constexpr std::string_view kMethodMarkUpdateHealthy = "Handler.MarkUpdateHealthy";
inline constexpr std::string_view kMethodShutdownPrivilegedHelper = "Handler.ShutdownPrivilegedHelper";
inline constexpr std::string_view kMethodShutdownVpnDriverHelper = "Handler.ShutdownVpnDriverHelper";
inline constexpr std::string_view kMethodReinstallVpnDriver = "Handler.ReinstallVpnDriver";
inline constexpr std::string_view kMethodVpnInitFirewall = "Handler.VpnInitFirewall";
inline constexpr std::string_view kMethodVpnResetFirewall = "Handler.VpnResetFirewall";
inline constexpr std::string_view kMethodVpnAddRoutes = "Handler.VpnAddRoutes";
inline constexpr std::string_view kMethodVpnResetRoutes = "Handler.VpnResetRoutes";
inline constexpr std::string_view kMethodVpnGetTapIp = "Handler.VpnGetTapIp";
inline constexpr std::string_view kMethodVpnStartEdge = "Handler.VpnStartEdge";
inline constexpr std::string_view kMethodVpnStopEdge = "Handler.VpnStopEdge";
inline constexpr std::string_view kMethodVpnEdgeRunning = "Handler.VpnEdgeRunning";
inline constexpr std::string_view kMethodVpnObserveEdgePath = "Handler.VpnObserveEdgePath";
inline constexpr std::string_view kMethodVpnEnsureEdgeFirewallRule = "Handler.VpnEnsureEdgeFirewallRule";

// The argument member of "Handler.ServiceCommand".
inline constexpr std::string_view kArgAction = "Action";

// The service actions, after trimming and lowering.
inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUninstall = "uninstall";
inline constexpr std::string_view kActionStart = "start";
inline constexpr std::string_view kActionStop = "stop";

inline constexpr std::string_view kWordsPortForwarding = "port forwarding";
inline constexpr std::string_view kWordsOneToOneNat = "one-to-one nat";
inline constexpr std::string_view kWordsGatewayRoutes = "gateway routes";
inline constexpr std::string_view kWordsMobileApn = "mobile apn";
inline constexpr std::string_view kWordsDhcpServer = "dhcp server";
inline constexpr std::string_view kWordsDhcpLeases = "dhcp leases";
inline constexpr std::string_view kWordsNetworkInterface = "network interface";
inline constexpr std::string_view kWordsChrony = "chrony";
inline constexpr std::string_view kWordsNtp = "ntp";
inline constexpr std::string_view kWordsNtpLegacy = "ntp legacy";
inline constexpr std::string_view kWordsServiceCommand = "service command";
inline constexpr std::string_view kWordsUpdateHelperStart = "update helper start";
inline constexpr std::string_view kWordsUpdateFilesystem = "update filesystem preparation";
inline constexpr std::string_view kWordsNightWardenUpdate = "nightwarden update preparation";
inline constexpr std::string_view kWordsUpdateHealth = "update health mark";
inline constexpr std::string_view kWordsVpnDriver = "vpn driver";
inline constexpr std::string_view kWordsVpnFirewall = "vpn firewall";
inline constexpr std::string_view kWordsVpnRoutes = "vpn routes";
inline constexpr std::string_view kWordsVpnTapIp = "vpn tap ip";
inline constexpr std::string_view kWordsVpnEdge = "vpn edge";
inline constexpr std::string_view kWordsVpnEdgePath = "vpn edge path";
inline constexpr std::string_view kWordsVpnEdgeFirewall = "vpn edge firewall";

inline constexpr std::string_view kLabelPortForwardingInit = "port-forwarding:init";
inline constexpr std::string_view kLabelPortForwardingReset = "port-forwarding:reset";
inline constexpr std::string_view kLabelOneToOneNatInit = "one-to-one-nat:init";
inline constexpr std::string_view kLabelOneToOneNatReset = "one-to-one-nat:reset";
inline constexpr std::string_view kLabelGatewayRoutesInit = "gateway-routes:init";
inline constexpr std::string_view kLabelGatewayRoutesReset = "gateway-routes:reset";
inline constexpr std::string_view kLabelMobileApnSet = "mobile-apn:set";
inline constexpr std::string_view kLabelDhcpServerSet = "dhcp-server:set";
inline constexpr std::string_view kLabelDhcpLeasesRead = "dhcp-leases:read";
inline constexpr std::string_view kLabelNetworkInterfaceSet = "network-interface:set";
inline constexpr std::string_view kLabelChronySet = "chrony:set";
inline constexpr std::string_view kLabelNtpSet = "ntp:set";
inline constexpr std::string_view kLabelNtpLegacyAutomatic = "ntp-legacy:automatic";
inline constexpr std::string_view kLabelNtpLegacyServers = "ntp-legacy:servers";
inline constexpr std::string_view kLabelServicePrefix = "service:";
inline constexpr std::string_view kLabelServiceUnsupported = "service:unsupported";
inline constexpr std::string_view kLabelUpdateHelperStart = "update-helper:start";
inline constexpr std::string_view kLabelUpdateFilesystemPrepare = "update-filesystem:prepare";
inline constexpr std::string_view kLabelNightWardenPrepareUpdate = "nightwarden:prepare-update";
inline constexpr std::string_view kLabelUpdateGuardMarkHealthy = "update-guard:mark-healthy";
inline constexpr std::string_view kLabelHelperShutdown = "helper:shutdown";
inline constexpr std::string_view kLabelVpnDriverReinstall = "vpn-driver:reinstall";
inline constexpr std::string_view kLabelVpnFirewallInit = "vpn-firewall:init";
inline constexpr std::string_view kLabelVpnFirewallReset = "vpn-firewall:reset";
inline constexpr std::string_view kLabelVpnRoutesAdd = "vpn-routes:add";
inline constexpr std::string_view kLabelVpnRoutesReset = "vpn-routes:reset";
inline constexpr std::string_view kLabelVpnTapIpGet = "vpn-tap-ip:get";
inline constexpr std::string_view kLabelVpnEdgeStart = "vpn-edge:start";
inline constexpr std::string_view kLabelVpnEdgeStop = "vpn-edge:stop";
inline constexpr std::string_view kLabelVpnEdgeFirewallEnsure = "vpn-edge-firewall:ensure";

// Where the network operations work.
inline constexpr std::string_view kDhcpConfigDirectory = "/etc/dnsmasq.d";
inline constexpr std::string_view kDhcpLeaseFile = "/var/lib/misc/dnsmasq.zk-lumora.leases";
inline constexpr std::string_view kChronyUnit = "chrony.service";

inline constexpr std::string_view kErrUnsupportedServiceCommand = "unsupported service command {}";
inline constexpr std::string_view kErrServiceCommandArgument =
    "privileged service command argument must be an object with a text \"Action\"";
inline constexpr std::string_view kErrShutdownDenied =
    "shutdown denied: process is not a vpn privileged helper";
inline constexpr std::string_view kErrNoServiceManager =
    "the runtime's system service is not part of this build";
inline constexpr std::string_view kErrNotAvailable = "{} not available in this build";

// The VPN driver maintenance's errors.
inline constexpr std::string_view kErrVpnDriverIdentity = "ERR_VPN_DRIVER_IDENTITY";
inline constexpr std::string_view kErrVpnDriverPayload = "ERR_VPN_DRIVER_PAYLOAD";
inline constexpr std::string_view kErrVpnDriverUnsupported = "ERR_VPN_DRIVER_UNSUPPORTED";
inline constexpr std::string_view kErrVpnDriverElevation = "ERR_VPN_DRIVER_ELEVATION";

// How long a helper that acknowledged its shutdown waits before it ends, so
// that the reply reaches the client.
inline constexpr std::chrono::milliseconds kShutdownDelay{150};

// What the operations of a serving process work with. Absent back-ends and
// ports make their operations fail with "<words> not available in this
// build" after the audit line; the system service, when absent, with
// kErrNoServiceManager.
struct OperationsConfig {
  // The serving process (ServingProcess::FromEnvironment in a real server).
  ServingProcess process;
  std::shared_ptr<ServiceManager> services;
  std::shared_ptr<FirewallBackend> firewall;
  std::shared_ptr<NetworkBackend> network;
  std::shared_ptr<TimeBackend> time;
  std::shared_ptr<VpnBackend> vpn;
  // Starts the update helper for the checked arguments; the acknowledgement
  // means "started".
  std::function<Status(const UpdateHelperArgs&)> startUpdateHelper;
  // Resets the modes of the log tree beside the target executable.
  std::function<Status(const std::string& targetExecutable)> prepareUpdateFilesystem;
  // Stops and uninstalls the daily reboot service and frees its executable.
  std::function<Status()> nightWardenPrepareForUpdate;
  // Marks the running version healthy for the update guard of the
  // service's data directory (a runtime that is not root may not write it).
  std::function<Status(const std::string& version)> markUpdateHealthy;
  // Ends the helper process; called once, `shutdownDelay` after the first
  // acknowledged shutdown, on a thread of the operations.
  std::function<void()> endProcess;
  std::chrono::milliseconds shutdownDelay = kShutdownDelay;
};

// Registers every operation of the table on `registry`, served with
// `config`. The pending shutdown belongs to the registered operations: it
// is cancelled (and waited for) when the registry lets them go.
Status RegisterOperations(rpc::Registry& registry, OperationsConfig config);

// What the service operations need of OperationsConfig.
struct ServiceOperationsConfig {
  ServingProcess process;
  std::shared_ptr<ServiceManager> services;
  std::function<void()> endProcess;
  std::chrono::milliseconds shutdownDelay = kShutdownDelay;
};

// Registers only Ping, HelperScope, ServiceCommand and
// ShutdownPrivilegedHelper, as RegisterOperations does.
Status RegisterServiceOperations(rpc::Registry& registry, ServiceOperationsConfig config);

// "Handler.ServiceCommand": policy class "service" (the supervisor, or a
// helper of scope "service"); the action trimmed and lowered picks the
// label "service:<action>" for the four actions, "service:unsupported" for
// anything else; then the audit line; then the action, or the error
// "unsupported service command "<action as received>"". True on success.
Result<bool> ServiceCommand(const ServingProcess& process, ServiceManager* services, std::string_view action);

// The VPN driver maintenance of this platform, which has no VPN driver:
// ERR_VPN_DRIVER_PAYLOAD when the own executable could not be found,
// ERR_VPN_DRIVER_UNSUPPORTED otherwise.
Status ReinstallVpnDriver(bool executableFound);

}  // namespace lumora::privileged::operations
