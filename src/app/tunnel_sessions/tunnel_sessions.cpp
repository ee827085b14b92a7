#include "app/tunnel_sessions/tunnel_sessions.hpp"

#include <utility>

#include "app/webrtc_sessions/webrtc_sessions.hpp"
#include "tunnel/tunnel_connection/managed_tunnel.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_connection/config.hpp"

namespace lumora::app::tunnel_sessions {

namespace tc = tunnel::tunnel_connection;

std::function<std::shared_ptr<app::WebrtcSessions>(const app::WebrtcManagerConfig&)> Factory(
    boost::asio::io_context& io, tunnel::webrtc_stack::MediaLoop& media,
    std::shared_ptr<foundation::clock::Clock> clock, tc::Features features,
    std::shared_ptr<tunnel::streams::Streams> streams) {
  clock = foundation::clock::Required(std::move(clock), "the cloud sessions' tunnels");
  return [&io, &media, clock = std::move(clock), features = std::move(features),
          streams = std::move(streams)](const app::WebrtcManagerConfig& config) {
    return webrtc_sessions::New(
        config,
        [&io, &media, clock, features](const tunnel::webrtc_manager::TunnelParams& params,
                                       const webrtc_sessions::Shared& shared) {
          tc::Config c = tc::CloudSessionConfig(params);
          // The peer takes the shared ICE servers as they are when it is made,
          // so a refresh reaches every later peer, also of a tunnel made before.
          tunnel::webrtc_connection::Config connection{shared.SignalServerUrl, std::nullopt};
          tunnel::webrtc_connection::SharedConfig::PeerConfigSource source;
          if (shared.Configuration) source = [ice = shared.Configuration] { return ice->Get(); };
          c.WebrtcConnectionConfig = std::make_shared<tunnel::webrtc_connection::SharedConfig>(
              std::move(connection), std::move(source));
          c.RemoteDesktopStreams = shared.Streams;
          c.Handlers = features;
          c.Clock = clock;
          return tc::Managed(tc::Create(io, media, std::move(c)));
        },
        streams);
  };
}

}  // namespace lumora::app::tunnel_sessions
