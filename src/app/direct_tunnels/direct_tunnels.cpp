#include "app/direct_tunnels/direct_tunnels.hpp"

#include <string_view>
#include <utility>

#include "foundation/safe_websocket/safe_websocket.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::app::direct_tunnels {

namespace {

namespace tc = tunnel::tunnel_connection;
namespace wc = tunnel::webrtc_connection;

class DirectTunnelConnection final : public app::DirectTunnel {
 public:
  explicit DirectTunnelConnection(std::shared_ptr<tc::TunnelConnection> tunnel)
      : tunnel_(std::move(tunnel)) {}

  void OnConnectionEvents(std::function<void()> connected, std::function<void()> closed) override {
    (void)tunnel_->On(wc::kEventConnect, [connected = std::move(connected)] { connected(); });
    (void)tunnel_->On(wc::kEventClose, [closed = std::move(closed)] { closed(); });
  }

  void Direct(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) override {
    tunnel_->Direct(true, std::move(client));
  }

  bool OnPeerClose(std::function<void()> closed) override {
    std::shared_ptr<tunnel::peer::Peer> p = tunnel_->Peer();
    if (!p) return false;
    (void)p->On(tunnel::peer::kEventClose, [closed = std::move(closed)] { closed(); });
    return true;
  }

  void HandleWebSocketMessage(std::string_view bytes) override { tunnel_->HandleWebSocketMessage(bytes); }
  void Cancel() override { tunnel_->Cancel(); }
  void Reset() override { (void)tunnel_->Reset(); }

 private:
  const std::shared_ptr<tc::TunnelConnection> tunnel_;
};

}  // namespace

std::function<std::shared_ptr<app::DirectTunnel>(const app::DirectTunnelParams&)> Factory(
    boost::asio::io_context& io, tunnel::webrtc_stack::MediaLoop& media,
    std::shared_ptr<foundation::clock::Clock> clock, tc::Features features,
    std::shared_ptr<tunnel::streams::Streams> streams, Options options) {
  clock = foundation::clock::Required(std::move(clock), "the direct tunnels");
  return [&io, &media, clock = std::move(clock), features = std::move(features), streams = std::move(streams),
          options = std::move(options)](const app::DirectTunnelParams& params) {
    tc::Config c;
    c.WebrtcConnectionConfig = std::make_shared<wc::SharedConfig>(options.connection);
    c.VncGatewaysList = params.vncGateways;
    c.RdpGatewaysList = params.rdpGateways;
    c.GatewaysSecretKey = params.secretKey;
    c.RemoteDesktopStreams = streams;
    c.RemoteDesktopInteraction = params.remoteDesktopInteraction;
    c.RemoteConsoleEnabled = params.remoteConsoleEnabled;
    c.UserCapabilities = params.capabilities;
    c.Handlers = features;
    c.WebrtcTiming = options.timing;
    c.Clock = clock;
    return std::make_shared<DirectTunnelConnection>(tc::Create(io, media, std::move(c)));
  };
}

}  // namespace lumora::app::direct_tunnels
