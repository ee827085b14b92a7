#pragma once

// The network rules the runtime applies at start and removes at shutdown,
// and the system settings the web interface changes at once, as the core
// calls them (the network configuration implements them).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::app::network_rules {

// The time service's state as the system reports it.
struct NtpState {
  std::string backend;  // e.g. "chrony"; empty when unknown
  bool clientEnabled = false;
  std::string clientMode;  // "auto", "manual" or "manual-servers"
  std::vector<std::string> clientServers;
  bool serverEnabled = false;
};

class NetworkRules {
 public:
  virtual ~NetworkRules() = default;
  virtual Result<NtpState> GetNtpState() = 0;
  // Applies the time-service configuration; invalid input fails with an
  // error whose code is kErrInvalidNtpConfiguration.
  virtual Status InitNtp(const std::string& mode, const std::vector<std::string>& servers,
                         std::optional<bool> serverEnabled) = 0;
  // Under the 1:1 NAT lock, when `text` differs from the stored rules:
  // removes the current rules, stores and installs the new ones; when they
  // fail, restores the previous text and rules and returns the error.
  virtual Status ReplaceOneToOneNatRules(const std::string& text) = 0;
  virtual Status InitPortForwarding() = 0;
  virtual Status InitGatewayRoutes() = 0;
  virtual Status InitApn() = 0;
  virtual Status InitDhcpServer() = 0;
  // Cancels a pending run and starts a background reconciliation of the
  // 1:1 NAT rules; the outcome is logged by the implementation.
  virtual void ScheduleOneToOneNatReconciliation(std::string reason, std::chrono::seconds timeLimit) = 0;
  virtual void CancelOneToOneNatReconciliation() = 0;
  // Each logs its own errors.
  virtual void ResetPortForwarding() = 0;
  virtual void ResetOneToOneNat() = 0;
  virtual void ResetGatewayRoutes() = 0;
};

// The code of the error InitNtp returns for a configuration it refuses.
inline constexpr std::string_view kErrInvalidNtpConfiguration = "ERR_INVALID_NTP_CONFIGURATION";

}  // namespace lumora::app::network_rules
