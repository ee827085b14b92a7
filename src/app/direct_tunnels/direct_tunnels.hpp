#pragma once

#include <functional>
#include <memory>

#include "app/app/ports.hpp"
#include "foundation/clock/clock.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "tunnel/webrtc_connection/config.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace lumora::tunnel::streams {
class Streams;
}  // namespace lumora::tunnel::streams
namespace lumora::tunnel::webrtc_stack {
class MediaLoop;
}  // namespace lumora::tunnel::webrtc_stack

// The tunnels of "/signaling": tunnel connections that a browser negotiates
// over the runtime's own WebSocket, not registered with the session
// manager. They get an empty WebRTC configuration (the compiled-in
// signalling and STUN defaults), the session manager's stream registry and
// the feature parts of this build; their rights are the capability map they
// are made with and nothing else.
namespace lumora::app::direct_tunnels {

struct Options {
  // The signalling and peer settings; empty fields take the compiled-in
  // defaults (tests point them at a closed loopback port and an empty ICE
  // list).
  tunnel::webrtc_connection::Config connection;
  tunnel::webrtc_connection::Timing timing;
};

// The core's direct-tunnel factory (app::Components::directTunnel). The
// tunnels' sockets and timers run on `io`, their peers on `media`; both
// outlive the tunnels. `streams` is the session manager's registry (null:
// the tunnel layer's default one). `clock` is the process's, handed to
// every tunnel.
std::function<std::shared_ptr<app::DirectTunnel>(const app::DirectTunnelParams&)> Factory(
    boost::asio::io_context& io, tunnel::webrtc_stack::MediaLoop& media,
    std::shared_ptr<foundation::clock::Clock> clock, tunnel::tunnel_connection::Features features,
    std::shared_ptr<tunnel::streams::Streams> streams, Options options = {});

}  // namespace lumora::app::direct_tunnels
