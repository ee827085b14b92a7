#pragma once

// The rights tests of tunnels, applied to a capability object and a code list
// as a connection request carries them.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app/ports.hpp"

namespace lumora::app {

// The tunnel capability codes tested for a WebRTC request, in this order.
inline constexpr std::array<std::string_view, 10> kTunnelCapabilityCodes = {
    "remote-desktop", "remote-desktop-interaction",
    "file-transfer",  "remote-console",
    "task-manager",   "runtime-logs",
    "vnc-gateways",   "rdp-gateways",
    "web-bookmarks",  "network-discovery",
};

// A present capability object decides alone (a missing key is false); else a
// present code list decides (the code must be in it); else true.
bool CapabilityAllowed(const std::optional<std::map<std::string, bool>>& capabilities,
                       const std::optional<std::vector<std::string>>& permissionCodes, std::string_view code);

// As CapabilityAllowed, passing when at least one of the codes passes.
bool AnyCapabilityAllowed(const std::optional<std::map<std::string, bool>>& capabilities,
                          const std::optional<std::vector<std::string>>& permissionCodes,
                          std::span<const std::string_view> codes);

inline bool CapabilityAllowed(const TunnelRights& rights, std::string_view code) {
  return CapabilityAllowed(rights.capabilities, rights.permissionCodes, code);
}

// The explicit rights of the local desktop-input tunnel: the remote-desktop
// view, and input exactly when remote-desktop interaction is on; nothing else.
TunnelRights LocalInputTunnelRights(bool remoteDesktopInteraction);

}  // namespace lumora::app
