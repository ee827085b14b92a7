#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/app/ports.hpp"

namespace lumora::runtime_body {

// The application core's network inventory read from the kernel alone (no
// connection manager): the interfaces shown as kernel-only entries, the
// system's interface names and the physical cards' hardware addresses.
class KernelNetworkInventory final : public app::NetworkInventory {
 public:
  Result<std::vector<std::string>> NativeMacAddresses() override;
  Result<std::map<std::string, std::vector<network::Subnet>>> Interfaces() override;
  Result<std::vector<std::string>> InterfaceNames() override;
};

}  // namespace lumora::runtime_body
