#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::webrtc_connection {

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
lumora::webrtc_connection::Config DefaultConfig();

// Fills the empty fields of `config` from DefaultConfig().
void MergeDefaults(lumora::webrtc_connection::Config& config);

// One Config shared by a creator and its connections. A connection reads it
// at each peer creation, so a change reaches every peer made after it.
class SharedConfig {
 public:
  SharedConfig() = default;
  explicit SharedConfig(lumora::webrtc_connection::Config config) : config_(std::move(config)) {}

  lumora::webrtc_connection::Config Get() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  void Set(lumora::webrtc_connection::Config config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  void MergeDefaults() {
    std::lock_guard lock(mu_);
    webrtc_connection::MergeDefaults(config_);
  }

 private:
  mutable std::mutex mu_;
  lumora::webrtc_connection::Config config_;
};

}  // namespace lumora::webrtc_connection
