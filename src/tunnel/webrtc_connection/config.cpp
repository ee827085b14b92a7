#include "tunnel/webrtc_connection/config.hpp"

#ifndef LUMORA_DEFAULT_SIGNAL_SERVER_URL
#error "LUMORA_DEFAULT_SIGNAL_SERVER_URL must be defined by the build"
#endif
#ifndef LUMORA_DEFAULT_STUN_SERVER_URL
#error "LUMORA_DEFAULT_STUN_SERVER_URL must be defined by the build"
#endif

namespace lumora::tunnel::webrtc_connection {

lumora::tunnel::webrtc_connection::Config DefaultConfig() {
  webrtc_stack::Configuration webrtc;
  webrtc_stack::IceServer stun;
  stun.urls = {std::string(LUMORA_DEFAULT_STUN_SERVER_URL)};
  webrtc.ice_servers = {std::move(stun)};
  webrtc.sdp_semantics = webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback;
  lumora::tunnel::webrtc_connection::Config config;
  config.SignalServerUrl = LUMORA_DEFAULT_SIGNAL_SERVER_URL;
  config.Config = std::move(webrtc);
  return config;
}

void MergeDefaults(lumora::tunnel::webrtc_connection::Config& config) {
  lumora::tunnel::webrtc_connection::Config defaults = DefaultConfig();
  if (config.SignalServerUrl.empty()) config.SignalServerUrl = std::move(defaults.SignalServerUrl);
  if (!config.Config) config.Config = std::move(defaults.Config);
}

}  // namespace lumora::tunnel::webrtc_connection
