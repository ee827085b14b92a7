#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "privileged/operations/records.hpp"

// What the privileged operations call to do their work. Each operation is a
// thin layer (policy, argument checks, audit line, one call here, reply); the
// work belongs to the subsystems that implement these interfaces: the
// firewall rule sets, the network and time configuration and the VPN. The
// operations have checked every value before a call reaches them, and they
// pass values only as typed records and lists, never as a command line.
//
// Each call runs one change to its end on the thread of its RPC connection
// and returns its error, whose text reaches the RPC client unchanged (a
// script's combined output, for instance). Calls of different connections
// may run at the same time; an implementation serialises what it shares.
namespace lumora::privileged::operations {

// The firewall rule sets: each takes its list of script items.
class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  virtual Status InitPortForwarding(const std::vector<std::string>& items) = 0;
  virtual Status ResetPortForwarding(const std::vector<std::string>& items) = 0;
  virtual Status InitOneToOneNat(const std::vector<std::string>& items) = 0;
  virtual Status ResetOneToOneNat(const std::vector<std::string>& items) = 0;
  virtual Status InitGatewayRoutes(const std::vector<std::string>& items) = 0;
  virtual Status ResetGatewayRoutes(const std::vector<std::string>& items) = 0;
};

// The network configuration: mobile APN, DHCP server and leases, interface
// profiles.
class NetworkBackend {
 public:
  virtual ~NetworkBackend() = default;
  virtual Status SetApn(const std::string& apn) = 0;
  // Writes and applies the DHCP server configuration in `directory`.
  virtual Status SetDhcpServer(
      const std::string& directory, bool enabled,
      const std::vector<foundation::network_records::DhcpServerRule>& rules,
      const std::vector<foundation::network_records::DhcpServerReservation>& reservations) = 0;
  // The leases of the lease file at `path`.
  virtual Result<std::vector<foundation::network_records::DhcpLease>> GetDhcpLeases(
      const std::string& path) = 0;
  // Applies `profile` (the connection profile by its field names, see
  // records.hpp) to the interface `name`.
  virtual Status SetNetworkInterface(const std::string& name, const nlohmann::json& profile) = 0;
};

// The time services.
class TimeBackend {
 public:
  virtual ~TimeBackend() = default;
  // Writes the chrony configuration and restarts `unit`.
  virtual Status setChronyService(const std::string& unit, const std::string& clientMode,
                                  const std::vector<std::string>& clientServers, bool serverEnabled) = 0;
  // Sets the NTP client and, when `serverEnabled` is given, the NTP server.
  virtual Status setSystemNtp(const std::string& clientMode, const std::vector<std::string>& clientServers,
                              std::optional<bool> serverEnabled) = 0;
  virtual Status SetAutomaticNtpLegacy(bool on) = 0;
  virtual Status SetNtpServersLegacy(bool automatic, const std::vector<std::string>& servers) = 0;
};

// The VPN's firewall rules, routes, TAP address and the privileged edge.
class VpnBackend {
 public:
  virtual ~VpnBackend() = default;
  virtual Status InitFirewall(const VpnFirewallArgs& args) = 0;
  virtual Status ResetFirewall(const VpnFirewallArgs& args) = 0;
  virtual Status AddRoutes(const std::vector<std::string>& args) = 0;
  virtual Status ResetRoutes(const std::vector<std::string>& args) = 0;
  // The TAP address script's output.
  virtual Result<std::string> GetTapIp(const std::vector<std::string>& args) = 0;
  // Starts the edge as root and gives its process id.
  virtual Result<std::int64_t> startPrivilegedEdge(const std::string& edgePath,
                                                   const std::vector<std::string>& args,
                                                   const std::string& pidFile) = 0;
  virtual Status stopPrivilegedEdge() = 0;
  virtual bool privilegedEdgeRunning() = 0;
  // The path to the VPN peer `peerIp` as the edge's management interface
  // reports it.
  virtual Result<VpnObserveEdgePathReply> observeN3NEdgePath(const std::string& peerIp) = 0;
};

}  // namespace lumora::privileged::operations
