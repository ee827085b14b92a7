#pragma once

#include <functional>
#include <memory>

#include "app/app/ports.hpp"
#include "tunnel/tunnel_connection/features.hpp"

// The runtime's WebRTC sessions: the session manager over tunnel
// connections, each made with the shared signalling URL, the shared ICE
// configuration and the shared stream registry, and with the feature parts
// of this build.
namespace lumora::tunnel_sessions {

// The core's session-manager factory (app::Components::webrtc). The
// tunnels' signalling sockets run on network threads of their own, started
// when the factory is called.
std::function<std::shared_ptr<app::WebrtcSessions>(const app::WebrtcManagerConfig&)> Factory(
    tunnel_connection::Features features = {});

}  // namespace lumora::tunnel_sessions
