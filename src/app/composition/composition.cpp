#include "app/composition/composition.hpp"

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "app/tunnel_sessions/tunnel_sessions.hpp"
#include "desktop/robot_command/privileged_operations.hpp"
#include "foundation/logger/logger.hpp"
#include "netconfig/network/inventory.hpp"
#include "privileged/rpc/rpc.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "webserver/web_ui/web_ui.hpp"

namespace lumora::composition {
namespace {

// Every operation the privileged helper of this build serves.
Status RegisterPrivilegedOperations(rpc::Registry& registry) {
  return robot_command::RegisterRemoteDesktopOperations(registry);
}

}  // namespace

app::Components CoreComponents(app::Executors& executors, const Extras& extras) {
  app::Components c;
  c.io = &executors.io();
  c.blocking = &executors.blocking();
  c.network = std::make_shared<network::KernelNetworkInventory>();
  c.routeHandlers.main.emplace("/", web_ui::IndexHandler());
  // Cloud sessions carry the remote desktop.
  tunnel_connection::Features features;
  remote_desktop_session::InstallRemoteDesktop(features);
  c.webrtc = tunnel_sessions::Factory(executors.io(), executors.media(), std::move(features));
  if (extras.AddCoreComponents) extras.AddCoreComponents(c);
  return c;
}

Status StartPrivilegedRpcServer(boost::asio::io_context& io, const std::string& port) {
  // The operations this process serves, registered once.
  static const Status registered = RegisterPrivilegedOperations(rpc::Handlers());
  if (!registered) return registered;
  return rpc::InitServer(io, port);
}

void StopPrivilegedRpcServer() {
  if (Status st = rpc::Stop(); !st) {
    logger::Info("Unable to stop the privileged RPC helper");
    logger::Error(st.error());
  }
}

}  // namespace lumora::composition
