#include "app/app/rights.hpp"

namespace lumora::app {

TunnelRights LocalInputTunnelRights(bool remoteDesktopInteraction) {
  return TunnelRights{
      .permissionCodes = std::nullopt,
      .capabilities = std::map<std::string, bool>{{"remote-desktop", true},
                                                  {"remote-desktop-interaction", remoteDesktopInteraction}},
  };
}

}  // namespace lumora::app
