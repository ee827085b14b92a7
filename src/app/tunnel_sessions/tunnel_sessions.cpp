#include "app/tunnel_sessions/tunnel_sessions.hpp"

#include <utility>

#include "app/webrtc_sessions/webrtc_sessions.hpp"
#include "tunnel/tunnel_connection/managed_tunnel.hpp"
#include "tunnel/tunnel_connection/network_threads.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_connection/config.hpp"

namespace lumora::tunnel_sessions {

namespace tc = tunnel_connection;

std::function<std::shared_ptr<app::WebrtcSessions>(const app::WebrtcManagerConfig&)> Factory(
    tc::Features features) {
  return [features = std::move(features)](const app::WebrtcManagerConfig& config) {
    std::shared_ptr<tc::NetworkThreads> threads = tc::NetworkThreads::Start(2);
    return webrtc_sessions::New(config, [threads, features](const webrtc_manager::TunnelParams& params,
                                                            const webrtc_sessions::Shared& shared) {
      tc::Config c = tc::CloudSessionConfig(params);
      // The ICE servers as they are now: a refresh reaches every tunnel
      // made after it (the core refreshes them before each start).
      webrtc_connection::Config connection{shared.SignalServerUrl, std::nullopt};
      if (shared.Configuration) connection.Config = shared.Configuration->Get();
      c.WebrtcConnectionConfig = std::make_shared<webrtc_connection::SharedConfig>(std::move(connection));
      c.RemoteDesktopStreams = shared.Streams;
      c.Handlers = features;
      return tc::Managed(tc::Create(threads, std::move(c)));
    });
  };
}

}  // namespace lumora::tunnel_sessions
