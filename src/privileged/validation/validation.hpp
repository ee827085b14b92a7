#pragma once

#include <string_view>

#include "foundation/base/result.hpp"

// The checks the root side of the privileged service makes on every field a
// caller sends before a script, a configuration file or a command sees it.
// Each check names the field in its refusal ("invalid <field>: <why>"), so
// that the caller learns what to fix, and accepts nothing that could change
// what a script, a dnsmasq drop-in or an argument vector does: no control
// characters, none of the separators those formats use, nothing that starts
// with "-" where it becomes an argument.
//
// `field` is the caller-facing name of the value ("Rules[0].Range.Start").
// A refusal never repeats the value itself, so that a hostile value cannot
// reach a log or a reply through it.
namespace lumora::foundation::network_records {
struct DhcpServerRule;
struct DhcpServerReservation;
}  // namespace lumora::foundation::network_records

namespace lumora::privileged::validation {

inline constexpr std::string_view kErrInvalidField = "invalid {}: {}";

// Dotted-decimal IPv4: four parts 0-255, no leading zeros, nothing else.
Status CheckIPv4(std::string_view field, std::string_view value);
// IPv4 "/" prefix length 0-32.
Status CheckCidr(std::string_view field, std::string_view value);
// A netmask: a prefix length 0-32 or a contiguous dotted-decimal mask.
Status CheckMask(std::string_view field, std::string_view value);
// A TCP or UDP port 1-65535, as a number or as decimal text.
Status CheckPort(std::string_view field, long long value);
Status CheckPortText(std::string_view field, std::string_view value);
// A protocol list: "tcp", "udp" or both, separated by ",".
Status CheckProtocols(std::string_view field, std::string_view value);
// A network interface name: 1-15 of letters, digits, "_", ".", "-" (and ":"
// for an alias), not starting with "-", not "." or "..".
Status CheckInterfaceName(std::string_view field, std::string_view value);
// A host name: dot-separated labels of letters, digits and "-" (not at a
// label's ends), at most 63 each and 253 in all. Digits and dots alone, and
// the resolver's other numeric forms ("0x7f000001"), are not host names.
Status CheckHostName(std::string_view field, std::string_view value);
// A host name or an IPv4 address (NTP servers).
Status CheckHostOrIPv4(std::string_view field, std::string_view value);
// A MAC address: six pairs of hexadecimal digits separated by ":".
Status CheckMac(std::string_view field, std::string_view value);
// An access point name: 1-100 of letters, digits, ".", "_", "-", not
// starting with "-" or ".".
Status CheckApn(std::string_view field, std::string_view value);
// A DHCP lease time: "infinite", or digits with an optional s, m, h, d or w.
Status CheckLeaseTime(std::string_view field, std::string_view value);
// A free-text label that goes into a script argument or a configuration
// line (a rule's name): printable UTF-8, no control characters (C1
// included), none of ; | , " ' ` $ \ = # or newline, not starting with "-",
// at most 64 bytes; it may be empty.
Status CheckLabel(std::string_view field, std::string_view value);
// An absolute file-system path without control characters, ".." parts or a
// leading "-", shorter than 4096 bytes.
Status CheckAbsolutePath(std::string_view field, std::string_view value);

// The list items the firewall and VPN operations take as texts, in the
// preference formats: each is parsed and every field checked.
Status CheckPortForwardingItem(std::string_view field, std::string_view item);
Status CheckOneToOneNatItem(std::string_view field, std::string_view item);
Status CheckGatewayRouteItem(std::string_view field, std::string_view item);
Status CheckManualRouteItem(std::string_view field, std::string_view item);
Status CheckWhitelistRangeItem(std::string_view field, std::string_view item);
// An item list holds nothing beyond the pieces its kind names: a surplus
// ";", "/", "-" or ":" piece is refused, since a reader ignores it but a
// script that gets the item as it is would not. The gateway-route and 1:1
// NAT items are also what their firewall scripts take, unchanged.

// A port-forwarding item as its firewall script takes it: source port ";"
// protocol ";" IPv4 ":" port, one protocol ("tcp" or "udp"), ports in
// decimal without leading zeros (the script's tools would read "010" as
// octal).
Status CheckPortForwardingScriptItem(std::string_view field, std::string_view item);

// A hardware address in the forms a DHCP reservation takes: 6, 8 or 20
// pairs of hexadecimal digits separated by ":" or by "-", or groups of four
// hexadecimal digits separated by ".".
Status CheckHardwareAddress(std::string_view field, std::string_view value);
// A DHCP reservation's host name: dot-separated labels of letters, digits,
// "-" and "_" ("-" not at a label's ends), at most 63 each and 253 in all;
// not a value dnsmasq would read as a lease time, an address or "ignore".
Status CheckDhcpHostName(std::string_view field, std::string_view value);

// A DHCP rule and a DHCP reservation, every field checked; `field` names
// the record ("Rules[0]") and each refusal its member ("Rules[0].Range.Start").
// As the DHCP server does, surrounding blanks are not part of a value, an
// empty gateway, host name or lease time means none and empty DNS entries
// are skipped. A range must not end before it starts.
Status CheckDhcpServerRule(std::string_view field, const foundation::network_records::DhcpServerRule& rule);
Status CheckDhcpServerReservation(std::string_view field,
                                  const foundation::network_records::DhcpServerReservation& reservation);
// The same for their preference item texts.
Status CheckDhcpServerRuleItem(std::string_view field, std::string_view item);
Status CheckDhcpServerReservationItem(std::string_view field, std::string_view item);

}  // namespace lumora::privileged::validation
