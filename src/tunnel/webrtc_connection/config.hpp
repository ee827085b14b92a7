#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::tunnel::webrtc_connection {

// The settings of a WebRTC connection.
struct Config {
  // ws or wss URL of the signalling service.
  std::string SignalServerUrl;
  // The peer-connection configuration of every peer the connection makes.
  // Absent: the default (the cloud STUN server, unified plan with
  // fallback). A given configuration is taken as it is: an empty ICE server
  // list stays empty.
  std::optional<webrtc_stack::Configuration> Config;
};

// The compiled-in defaults: the cloud signalling endpoint and the cloud
// STUN server alone.
lumora::tunnel::webrtc_connection::Config DefaultConfig();

// Fills the empty fields of `config` from DefaultConfig().
void MergeDefaults(lumora::tunnel::webrtc_connection::Config& config);

// One Config shared by a creator and its connections. A connection reads it
// at each peer creation, so a change reaches every peer made after it.
class SharedConfig {
 public:
  SharedConfig() = default;
  explicit SharedConfig(lumora::tunnel::webrtc_connection::Config config) : config_(std::move(config)) {}

  // The peer settings are read again from `source`, when one is set, each
  // time the configuration is taken (a peer takes it when it is made), so a
  // replaced ICE server list reaches every later peer.
  using PeerConfigSource = std::function<webrtc_stack::Configuration()>;
  SharedConfig(lumora::tunnel::webrtc_connection::Config config, PeerConfigSource source)
      : config_(std::move(config)), source_(std::move(source)) {}

  lumora::tunnel::webrtc_connection::Config Get() const {
    std::lock_guard lock(mu_);
    lumora::tunnel::webrtc_connection::Config config = config_;
    if (source_) config.Config = source_();
    return config;
  }
  void Set(lumora::tunnel::webrtc_connection::Config config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  void MergeDefaults() {
    std::lock_guard lock(mu_);
    webrtc_connection::MergeDefaults(config_);
  }

 private:
  mutable std::mutex mu_;
  lumora::tunnel::webrtc_connection::Config config_;
  PeerConfigSource source_;
};

}  // namespace lumora::tunnel::webrtc_connection
