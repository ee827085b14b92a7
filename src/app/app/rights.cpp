#include "app/app/rights.hpp"

#include <algorithm>

namespace lumora::app {

bool CapabilityAllowed(const std::optional<std::map<std::string, bool>>& capabilities,
                       const std::optional<std::vector<std::string>>& permissionCodes,
                       std::string_view code) {
  if (capabilities) {
    const auto it = capabilities->find(std::string(code));
    return it != capabilities->end() && it->second;
  }
  if (permissionCodes) {
    return std::find(permissionCodes->begin(), permissionCodes->end(), code) != permissionCodes->end();
  }
  return true;
}

bool AnyCapabilityAllowed(const std::optional<std::map<std::string, bool>>& capabilities,
                          const std::optional<std::vector<std::string>>& permissionCodes,
                          std::span<const std::string_view> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](std::string_view code) {
    return CapabilityAllowed(capabilities, permissionCodes, code);
  });
}

TunnelRights LocalInputTunnelRights(bool remoteDesktopInteraction) {
  return TunnelRights{
      .permissionCodes = std::nullopt,
      .capabilities = std::map<std::string, bool>{{"remote-desktop", true},
                                                  {"remote-desktop-interaction", remoteDesktopInteraction}},
  };
}

}  // namespace lumora::app
