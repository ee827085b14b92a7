#include "entry/runtime_body/network_inventory.hpp"

#include <utility>

#include "netconfig/network/network.hpp"

namespace lumora::runtime_body {

Result<std::vector<std::string>> KernelNetworkInventory::NativeMacAddresses() {
  return network::getNativeMacAddress();
}

Result<std::map<std::string, std::vector<network::Subnet>>> KernelNetworkInventory::Interfaces() {
  std::map<std::string, std::vector<network::Subnet>> out;
  for (auto& [name, entry] : network::GetNativeInterfaces()) out.emplace(name, std::move(entry.Subnets));
  return out;
}

Result<std::vector<std::string>> KernelNetworkInventory::InterfaceNames() {
  return network::NativeInterfaceNames();
}

}  // namespace lumora::runtime_body
