#include "netconfig/network/inventory.hpp"

#include <utility>

#include "netconfig/network/network.hpp"

namespace lumora::netconfig::network {

Result<std::map<std::string, foundation::network_records::NetworkInterface>>
NetworkInventory::GetInterfaces() {
  auto interfaces = Interfaces();
  if (!interfaces) return std::move(interfaces).error();
  std::map<std::string, foundation::network_records::NetworkInterface> out;
  for (auto& [name, subnets] : *interfaces) {
    foundation::network_records::NetworkInterface entry;
    entry.Name = name;
    entry.InterfaceName = name;
    entry.Subnets = std::move(subnets);
    out.emplace(name, std::move(entry));
  }
  return out;
}

Result<std::vector<std::string>> KernelNetworkInventory::NativeMacAddresses() {
  return getNativeMacAddress();
}

Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>>
KernelNetworkInventory::Interfaces() {
  std::map<std::string, std::vector<foundation::network_records::Subnet>> out;
  for (auto& [name, entry] : GetNativeInterfaces()) out.emplace(name, std::move(entry.Subnets));
  return out;
}

Result<std::map<std::string, foundation::network_records::NetworkInterface>>
KernelNetworkInventory::GetInterfaces() {
  return GetNativeInterfaces();
}

Result<std::vector<std::string>> KernelNetworkInventory::InterfaceNames() { return NativeInterfaceNames(); }

}  // namespace lumora::netconfig::network
