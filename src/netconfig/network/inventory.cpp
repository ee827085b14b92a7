#include "netconfig/network/inventory.hpp"

#include <utility>

#include "netconfig/network/network.hpp"

namespace lumora::netconfig::network {

Result<std::vector<std::string>> KernelNetworkInventory::NativeMacAddresses() {
  return getNativeMacAddress();
}

Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>>
KernelNetworkInventory::Interfaces() {
  std::map<std::string, std::vector<foundation::network_records::Subnet>> out;
  for (auto& [name, entry] : GetNativeInterfaces()) out.emplace(name, std::move(entry.Subnets));
  return out;
}

Result<std::vector<std::string>> KernelNetworkInventory::InterfaceNames() { return NativeInterfaceNames(); }

}  // namespace lumora::netconfig::network
