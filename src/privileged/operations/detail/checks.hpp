#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "privileged/operations/records.hpp"

// The argument checks the operations make before their audit line: every
// field that reaches a script, a configuration file, an environment or an
// argument vector is checked with the field checks of the root side, and a
// refusal names the field ("invalid Rules[0].Range.Start: ..."). Items of a
// list argument are named "argument[<index>]". Empty items of the firewall
// lists are let through: the scripts skip them.
namespace lumora::privileged::operations::detail {

// Firewall script items: "<source port>;<protocol>;<ip>:<port>",
// "<mapped ip>;<destination ip>" and "<source interface>;<destination
// interface>".
Status CheckPortForwardingItems(const std::vector<std::string>& items);
Status CheckOneToOneNatItems(const std::vector<std::string>& items);
Status CheckGatewayRouteItems(const std::vector<std::string>& items);

Status CheckApnArgument(std::string_view apn);
Status CheckDhcpServer(const SetDhcpServerArgs& args);
Status CheckNetworkInterface(const SetNetworkInterfaceArgs& args);

// A client mode (no control characters; the time back-end judges the
// value) and NTP servers: each a host name (one trailing "." allowed), an
// IPv4 address or an IPv6 address, bare or in brackets; surrounding blanks
// are allowed, as the time back-end trims them.
Status CheckNtp(std::string_view modeField, std::string_view mode, std::string_view serversField,
                const std::vector<std::string>& servers);

// The target executable (trimmed, as the update helper trims it) an
// absolute path; channel and version (trimmed) labels. An empty target is
// left to the work, which refuses it with its own text.
Status CheckUpdateHelper(const UpdateHelperArgs& args);
Status CheckUpdateFilesystem(const UpdateFilesystemArgs& args);
// A version is named, as a label.
Status CheckMarkUpdateHealthy(const MarkUpdateHealthyArgs& args);

// The TAP device and the shared interfaces interface names, the manual
// routes networks, the whitelist ranges IPv4 ranges.
Status CheckVpnFirewall(const VpnFirewallArgs& args);
// Route script arguments: the TAP device alone, or the gateway's IPv4
// address, the TAP device and networks "a.b.c.d/n".
Status CheckVpnRoutes(const std::vector<std::string>& args);
// TAP address script arguments: interface names.
Status CheckTapIpArguments(const std::vector<std::string>& args);
// The edge path and the pid file absolute paths, or relative ones (the edge
// manager resolves them against its executable's directory) without a ".."
// part or a leading "-"; each edge argument free of control characters. An
// empty edge path is left to the edge manager, which refuses it.
Status CheckStartEdge(const VpnStartEdgeArgs& args);
Status CheckObserveEdgePath(const VpnObserveEdgePathArgs& args);

}  // namespace lumora::privileged::operations::detail
