#pragma once

// Plain records that the system exchanges about the device's networks: the
// interface inventory entry, subnets and ranges, firewall rules, remote-desktop
// gateways, DHCP server rules, reservations and leases, and modems.
//
// Every record has a JSON form (to_json/from_json, found by argument-dependent
// lookup, for both nlohmann::json and nlohmann::ordered_json; ordered_json keeps
// the field order below). Reading follows the usual tolerant rules of the web
// API: a missing or null member leaves the field as it is; a member of the
// wrong type throws nlohmann::json::exception, so callers decode inside a
// try block.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumora::foundation::network_records {

// An IPv4 address with its mask.
struct Subnet {
  std::string Ip;    // "ip": dotted IPv4 address
  std::string Mask;  // "mask": prefix length ("24") or dotted netmask ("255.255.255.0")
  friend bool operator==(const Subnet&, const Subnet&) = default;
};

// An inclusive span of IPv4 addresses.
struct Range {
  std::string Start;  // "start"
  std::string End;    // "end"
  friend bool operator==(const Range&, const Range&) = default;
};

// A network endpoint.
struct Address {
  std::string Ip;  // "ip"
  int Port = 0;    // "port"
  friend bool operator==(const Address&, const Address&) = default;
};

struct Credentials {
  std::string Username;  // "username"
  std::string Password;  // "password"
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// One entry of the interface inventory. The connection profile active on the
// device ("profile") is attached by the profile model, which owns its type.
struct NetworkInterface {
  std::string Name;               // "name"
  std::string InterfaceName;      // "interfaceName"
  std::vector<Subnet> Subnets;    // "subnets", written as [] when empty
  std::string Type;               // "type"
  std::string StateText;          // "stateText"
  std::uint32_t State = 0;        // "state"
  std::uint32_t StateReason = 0;  // "stateReason"
  std::string MacAddress;         // "macAddress"

  // In memory only.
  std::string Path;                             // NetworkManager device object path
  std::optional<std::string> ActiveConnection;  // active connection object path
  bool Ip4Connectivity = false;
  bool Managed = false;

  // True when the interface carries traffic the runtime may manage: IPv4
  // connectivity or NetworkManager management, and not the loopback device.
  bool IsManaged() const;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct PortForwarding {
  std::string Name;      // "name"
  int SourcePort = 0;    // "sourcePort"
  std::string Protocol;  // "protocol": one or more of tcp, udp separated by ","
  Address Destination;   // "destination"
  friend bool operator==(const PortForwarding&, const PortForwarding&) = default;
};

struct GatewayRoute {
  std::string SourceNetwork;       // "sourceNetwork"
  std::string DestinationNetwork;  // "destinationNetwork"
  friend bool operator==(const GatewayRoute&, const GatewayRoute&) = default;
};

struct OneToOneNatRule {
  std::string MappedIp;       // "mappedIp"
  std::string DestinationIp;  // "destinationIp"
  friend bool operator==(const OneToOneNatRule&, const OneToOneNatRule&) = default;
};

struct VncGateway {
  std::string Name;                          // "name"
  network_records::Credentials Credentials;  // "credentials"
  Address Destination;                       // "destination"
  friend bool operator==(const VncGateway&, const VncGateway&) = default;
};

struct RdpGateway {
  std::string Name;                          // "name"
  network_records::Credentials Credentials;  // "credentials"
  Address Destination;                       // "destination"
  std::string CertificateSHA256;             // "certificateSHA256", left out when empty
  friend bool operator==(const RdpGateway&, const RdpGateway&) = default;
};

struct WebBookmark {
  std::string Name;  // "name"
  std::string Url;   // "url"
  friend bool operator==(const WebBookmark&, const WebBookmark&) = default;
};

struct DhcpServerRule {
  std::string Network;           // "network"
  network_records::Range Range;  // "range"
  std::string Gateway;           // "gateway"
  std::vector<std::string> Dns;  // "dns"
  friend bool operator==(const DhcpServerRule&, const DhcpServerRule&) = default;
};

struct DhcpServerReservation {
  std::string MacAddress;  // "macAddress"
  std::string Ip;          // "ip"
  std::string Hostname;    // "hostname"
  std::string LeaseTime;   // "leaseTime"
  friend bool operator==(const DhcpServerReservation&, const DhcpServerReservation&) = default;
};

struct DhcpLease {
  // "expiration": RFC 3339 in UTC with "Z", fraction of seconds only when not zero.
  std::chrono::system_clock::time_point Expiration;
  std::string MacAddress;  // "macAddress"
  std::string Ip;          // "ip"
  std::string Hostname;    // "hostname"
  std::string ClientId;    // "clientId"
  friend bool operator==(const DhcpLease&, const DhcpLease&) = default;
};

struct NetworkModem {
  std::string Path;           // "path"
  std::string PrimaryPort;    // "primaryPort"
  std::string InterfaceName;  // "interfaceName"
  friend bool operator==(const NetworkModem&, const NetworkModem&) = default;
};

struct NetworkModemPort {
  std::string Name;        // "name"
  std::uint32_t Type = 0;  // "type": ModemManager port type; 2 is a network port
  friend bool operator==(const NetworkModemPort&, const NetworkModemPort&) = default;
};

// Name patterns used by the inventory and the DHCP server (ECMAScript syntax,
// anchored).
inline constexpr std::string_view dockerBridgeNamePattern = "^br-[0-9a-fA-F]{12,64}$";
inline constexpr std::string_view dhcpInterfaceNamePattern = "^[A-Za-z0-9_.:-]+$";
inline constexpr std::string_view dhcpHostnamePattern = "^[A-Za-z0-9][A-Za-z0-9_.-]{0,252}$";
inline constexpr std::string_view dhcpLeaseTimePattern = "^(?:infinite|[0-9]+[smhdw]?)$";

// Netmask octet text to its number of prefix bits.
inline constexpr std::array<std::pair<std::string_view, int>, 9> textToPrefixBits{{
    {"255", 8},
    {"254", 7},
    {"252", 6},
    {"248", 5},
    {"240", 4},
    {"224", 3},
    {"192", 2},
    {"128", 1},
    {"0", 0},
}};

#define LUMORA_NETWORK_DECLARE_JSON(Type)                 \
  void to_json(nlohmann::json& j, const Type& v);         \
  void from_json(const nlohmann::json& j, Type& v);       \
  void to_json(nlohmann::ordered_json& j, const Type& v); \
  void from_json(const nlohmann::ordered_json& j, Type& v);

LUMORA_NETWORK_DECLARE_JSON(Subnet)
LUMORA_NETWORK_DECLARE_JSON(Range)
LUMORA_NETWORK_DECLARE_JSON(Address)
LUMORA_NETWORK_DECLARE_JSON(Credentials)
LUMORA_NETWORK_DECLARE_JSON(NetworkInterface)
LUMORA_NETWORK_DECLARE_JSON(PortForwarding)
LUMORA_NETWORK_DECLARE_JSON(GatewayRoute)
LUMORA_NETWORK_DECLARE_JSON(OneToOneNatRule)
LUMORA_NETWORK_DECLARE_JSON(VncGateway)
LUMORA_NETWORK_DECLARE_JSON(RdpGateway)
LUMORA_NETWORK_DECLARE_JSON(WebBookmark)
LUMORA_NETWORK_DECLARE_JSON(DhcpServerRule)
LUMORA_NETWORK_DECLARE_JSON(DhcpServerReservation)
LUMORA_NETWORK_DECLARE_JSON(DhcpLease)
LUMORA_NETWORK_DECLARE_JSON(NetworkModem)
LUMORA_NETWORK_DECLARE_JSON(NetworkModemPort)

#undef LUMORA_NETWORK_DECLARE_JSON

}  // namespace lumora::foundation::network_records
