#pragma once

// The rights tests of tunnels, applied to a capability object and a code list
// as a connection request carries them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app/ports.hpp"
#include "tunnel/capabilities/capabilities.hpp"

namespace lumora::app {

// The tunnel capability codes tested for a WebRTC request, in order, and
// the tunnels' rights rule.
inline constexpr const auto& kTunnelCapabilityCodes = tunnel::capabilities::kSessionRequestCodes;
using tunnel::capabilities::AnyCapabilityAllowed;
using tunnel::capabilities::CapabilityAllowed;

inline bool CapabilityAllowed(const TunnelRights& rights, std::string_view code) {
  return CapabilityAllowed(rights.capabilities, rights.permissionCodes, code);
}

// The explicit rights of the local desktop-input tunnel: the remote-desktop
// view, and input exactly when remote-desktop interaction is on; nothing else.
TunnelRights LocalInputTunnelRights(bool remoteDesktopInteraction);

}  // namespace lumora::app
