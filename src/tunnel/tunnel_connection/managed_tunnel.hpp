#pragma once

#include <memory>

#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_manager/webrtc_manager.hpp"

namespace lumora::tunnel::tunnel_connection {

// A tunnel as the WebRTC session manager drives it. The manager's listeners
// are registered after the tunnel's own, so they run after them.
std::shared_ptr<webrtc_manager::ManagedTunnel> Managed(std::shared_ptr<TunnelConnection> tunnel);

// The settings of a tunnel that the cloud service asked for, from the
// manager's parameters. The signalling and peer settings, the stream
// registry and the feature parts are the caller's.
Config CloudSessionConfig(const webrtc_manager::TunnelParams& params);

}  // namespace lumora::tunnel::tunnel_connection
