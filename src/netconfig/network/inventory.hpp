#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::netconfig::network {

// The inventory of the machine's network cards and interfaces.
class NetworkInventory {
 public:
  virtual ~NetworkInventory() = default;
  // The MAC addresses of the physical network cards (lower case, ":").
  virtual Result<std::vector<std::string>> NativeMacAddresses() = 0;
  // Interface name -> its IPv4 subnets (mask as a prefix length).
  virtual Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>> Interfaces() = 0;
  // Interface name -> its whole inventory entry (type, state, hardware
  // address as far as the inventory knows them). The default serves an
  // inventory that knows only names and subnets: entries carrying the name
  // (also as the interface name) and the subnets of Interfaces().
  virtual Result<std::map<std::string, foundation::network_records::NetworkInterface>> GetInterfaces();
  // The names of the system's network interfaces.
  virtual Result<std::vector<std::string>> InterfaceNames() = 0;
};

// The inventory read from the kernel alone (no connection manager): the
// interfaces shown as kernel-only entries, the system's interface names and
// the physical cards' hardware addresses.
class KernelNetworkInventory final : public NetworkInventory {
 public:
  Result<std::vector<std::string>> NativeMacAddresses() override;
  Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>> Interfaces() override;
  Result<std::map<std::string, foundation::network_records::NetworkInterface>> GetInterfaces() override;
  Result<std::vector<std::string>> InterfaceNames() override;
};

}  // namespace lumora::netconfig::network
