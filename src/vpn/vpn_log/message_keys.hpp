#pragma once

// The VPN's message keys: the machine-readable texts in Log::Message that the
// user interface translates.

#include <string_view>

namespace lumora::vpn::vpn_log {

// Keys that are sent as they are.
inline constexpr std::string_view kVpnServiceRequiredError = "vpn-service-required-error";
inline constexpr std::string_view kVpnAlreadyRunningError = "vpn-already-running-error";
inline constexpr std::string_view kVpnDeviceBusyError = "vpn-device-busy-error";
inline constexpr std::string_view kVpnTransportConflictError = "vpn-transport-conflict-error";
inline constexpr std::string_view kVpnStartError = "vpn-start-error";
inline constexpr std::string_view kVpnInitFirewallError = "vpn-init-firewall-error";
inline constexpr std::string_view kVpnAssignIpError = "vpn-assign-ip-error";
inline constexpr std::string_view kVpnAddRoutesError = "vpn-add-routes-error";
inline constexpr std::string_view kVpnResetFirewallError = "vpn-reset-firewall-error";
inline constexpr std::string_view kVpnResetRoutesError = "vpn-reset-routes-error";
inline constexpr std::string_view kVpnConnectingToSocketError = "vpn-connecting-to-socket-error";
inline constexpr std::string_view kVpnSharedNetworkConflict = "vpn-shared-network-conflict";
inline constexpr std::string_view kVpnManualRouteConflict = "vpn-manual-route-conflict";
inline constexpr std::string_view kVpnRuntimeSocketConnecting = "vpn-runtime-socket-connecting";
inline constexpr std::string_view kVpnRuntimeSocketConnected = "vpn-runtime-socket-connected";
inline constexpr std::string_view kVpnRuntimeSocketReconnecting = "vpn-runtime-socket-reconnecting";
inline constexpr std::string_view kVpnRuntimeSocketQuality = "vpn-runtime-socket-quality";
inline constexpr std::string_view kVpnTransportStatus = "vpn-transport-status";
inline constexpr std::string_view kVpnEdgeStoppedError = "vpn-edge-stopped-error";
inline constexpr std::string_view kVpnSupernodeExecutableError = "vpn-supernode-executable-error";
inline constexpr std::string_view kVpnRuntimeLoginRequiredError = "vpn-runtime-login-required-error";
inline constexpr std::string_view kVpnRuntimeLoginMacError = "vpn-runtime-login-mac-error";

// Keys produced only by refining a generic key from the error text (besides
// kVpnDeviceBusyError and kVpnEdgeStoppedError above, which are also sent).
inline constexpr std::string_view kVpnTapUnavailableError = "vpn-tap-unavailable-error";
inline constexpr std::string_view kVpnSupernodeDnsError = "vpn-supernode-dns-error";
inline constexpr std::string_view kVpnSupernodeUnreachableError = "vpn-supernode-unreachable-error";
inline constexpr std::string_view kVpnSupernodeSendError = "vpn-supernode-send-error";
inline constexpr std::string_view kVpnSupernodeTcpUnreachableError = "vpn-supernode-tcp-unreachable-error";
inline constexpr std::string_view kVpnEdgeStartTimeoutError = "vpn-edge-start-timeout-error";
inline constexpr std::string_view kVpnSupernodeUnavailableError = "vpn-supernode-unavailable-error";
inline constexpr std::string_view kVpnEdgeStartError = "vpn-edge-start-error";

// The generic key of the application core; refined like kVpnStartError (and
// like the empty key).
inline constexpr std::string_view kVpnError = "vpn-error";

}  // namespace lumora::vpn::vpn_log
