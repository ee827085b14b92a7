// The VPN status record (placeholder until built: the roles' flags only).

#include "app/app/app.hpp"

namespace lumora::app {

VpnRuntimeStatus App::vpnRuntimeStatus() { return {}; }

}  // namespace lumora::app
