#include "tunnel/capabilities/capabilities.hpp"

#include <algorithm>

namespace lumora::tunnel::capabilities {
namespace {

// The map's value for `code`; a missing code is refused.
bool MapValue(const CapabilityMap& capabilities, std::string_view code) {
  const auto it = capabilities.find(std::string(code));
  return it != capabilities.end() && it->second;
}

bool Contains(const PermissionCodes& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool CapabilityAllowed(const std::optional<CapabilityMap>& capabilities,
                       const std::optional<PermissionCodes>& permissionCodes, std::string_view code) {
  if (capabilities) return MapValue(*capabilities, code);
  if (permissionCodes) return Contains(*permissionCodes, code);
  return true;
}

bool AnyCapabilityAllowed(const std::optional<CapabilityMap>& capabilities,
                          const std::optional<PermissionCodes>& permissionCodes,
                          std::span<const std::string_view> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](std::string_view code) {
    return CapabilityAllowed(capabilities, permissionCodes, code);
  });
}

bool directionalFileTransferAllowed(const std::optional<CapabilityMap>& capabilities,
                                    const std::optional<PermissionCodes>& permissionCodes,
                                    std::string_view code) {
  if (capabilities) {
    const auto it = capabilities->find(std::string(code));
    if (it != capabilities->end()) return it->second;
    return MapValue(*capabilities, kFileTransfer);
  }
  if (permissionCodes) return Contains(*permissionCodes, kFileTransfer);
  return true;
}

}  // namespace lumora::tunnel::capabilities
