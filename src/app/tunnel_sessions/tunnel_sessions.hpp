#pragma once

#include <functional>
#include <memory>

#include "app/app/ports.hpp"
#include "foundation/clock/clock.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace lumora::tunnel::webrtc_stack {
class MediaLoop;
}  // namespace lumora::tunnel::webrtc_stack
namespace lumora::tunnel::streams {
class Streams;
}  // namespace lumora::tunnel::streams

// The runtime's WebRTC sessions: the session manager over tunnel
// connections, each made with the shared signalling URL, the shared ICE
// configuration and the shared stream registry, and with the feature parts
// of this build.
namespace lumora::app::tunnel_sessions {

// The core's session-manager factory (app::Components::webrtc). The
// tunnels' signalling sockets and timers run on `io`, the process's shared
// io_context, and their peers on `media`, the process's media loop; both
// outlive the sessions. `streams` is the shared stream registry (null: one
// of the sessions' own). `clock` is the process's, handed to every tunnel.
std::function<std::shared_ptr<app::WebrtcSessions>(const app::WebrtcManagerConfig&)> Factory(
    boost::asio::io_context& io, tunnel::webrtc_stack::MediaLoop& media,
    std::shared_ptr<foundation::clock::Clock> clock, tunnel::tunnel_connection::Features features = {},
    std::shared_ptr<tunnel::streams::Streams> streams = nullptr);

}  // namespace lumora::app::tunnel_sessions
