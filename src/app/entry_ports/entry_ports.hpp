#pragma once

// What the entry point reaches of the subsystems, in one place: src/entry
// includes headers of app, entry, foundation and platform only
// (scripts/check_includes.py), and whatever else it needs of a subsystem is
// named here, by the composition's area. Each name is the subsystem's own
// (the same type, constant or function), so that nothing changes in what it
// does; a new need of the entry point is added here, not included there.

#include <string>
#include <string_view>

#include "access_control/password/password.hpp"
#include "access_control/store/store.hpp"
#include "foundation/base/result.hpp"
#include "nightwarden/installer/installer.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/service_manager.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/token.hpp"
#include "update/stagedprobe/stagedprobe.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::app::entry_ports {

// The privileged RPC: its port and token as the process hands them to its
// children, the helper's server and the calls to it.
namespace rpc {
using privileged::rpc::AdoptAuthTokenFromDescriptor;
using privileged::rpc::AdoptRequiredAuthTokenFromFile;
using privileged::rpc::callAtPort;
using privileged::rpc::CurrentAuthToken;
using privileged::rpc::CurrentPort;
using privileged::rpc::InitServer;
using privileged::rpc::kDefaultPort;
using privileged::rpc::kEnvPort;
using privileged::rpc::kEnvToken;
using privileged::rpc::kEnvTokenFd;
using privileged::rpc::SetPort;
using privileged::rpc::Stop;
}  // namespace rpc

// The privileged operations: the service manager the runtime's own service
// implements, and the texts of the supervisor's calls.
namespace operations {
using privileged::operations::kErrNotAcknowledged;
using privileged::operations::kMethodVpnStopEdge;
using privileged::operations::ServiceManager;
}  // namespace operations

// The daily reboot service the supervisor installs and removes.
namespace reboot_service {
using nightwarden::installer::Init;
using nightwarden::installer::Installer;
using nightwarden::installer::stopAndUninstall;
}  // namespace reboot_service

// The updater's roles of the runtime program.
namespace update {
// The -update-compatibility-probe role: the probe mode of a staged release.
inline Status RunUpdateCompatibilityProbe() {
  return lumora::update::stagedprobe::runUpdateCompatibilityProbe();
}
// The -update-guard role: the guard of the transaction in that file, on the
// system's clock and programs.
Status RunUpdateGuard(const std::string& transactionFile);
}  // namespace update

// The local access control's first administrator password, read and
// checked by the console tools.
namespace access {
using access_control::password::ValidatePassword;
using access_control::store::ReadInitialAdminPassword;
// The store the console's reset of that password opens.
namespace store = access_control::store;
}  // namespace access

// What the desktop tray reaches.
namespace tray {
// The address of the cloud service's web application (a build setting).
std::string CloudWebOrigin();

// The service command `action` over the privileged RPC on `io` (the
// process's io_context; the call is made while the caller waits, so never
// from one of its threads).
Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action);
}  // namespace tray

}  // namespace lumora::app::entry_ports
