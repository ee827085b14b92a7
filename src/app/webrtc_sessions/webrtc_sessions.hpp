#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app/ports.hpp"
#include "tunnel/ice_config/ice_config.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/webrtc_manager/webrtc_manager.hpp"

// The core's WebRTC sessions over the tunnel layer's session manager: the
// one WebRTC configuration all sessions share (ICE servers from the setup,
// later from the cloud service), the shared stream registry, and the
// manager that keys the tunnels by request id.
namespace lumora::app::webrtc_sessions {

// What every tunnel of the manager shares.
struct Shared {
  std::string SignalServerUrl;
  std::shared_ptr<tunnel::ice_config::SharedConfiguration> Configuration;
  std::shared_ptr<tunnel::streams::Streams> Streams;
};

// Makes one tunnel of the manager.
using MakeTunnel = std::function<std::shared_ptr<tunnel::webrtc_manager::ManagedTunnel>(
    const tunnel::webrtc_manager::TunnelParams& params, const Shared& shared)>;

// The sessions for a setup. `make` builds the tunnels. `streams` is the
// stream registry the sessions share (null: one of their own).
std::shared_ptr<app::WebrtcSessions> New(const app::WebrtcManagerConfig& config, MakeTunnel make,
                                         std::shared_ptr<tunnel::streams::Streams> streams = nullptr);

}  // namespace lumora::app::webrtc_sessions
