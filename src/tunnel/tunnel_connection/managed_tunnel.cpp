#include "tunnel/tunnel_connection/managed_tunnel.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "tunnel/peer/peer.hpp"

namespace lumora::tunnel::tunnel_connection {
namespace {

namespace wc = webrtc_connection;

class ManagedTunnelConnection final : public webrtc_manager::ManagedTunnel {
 public:
  explicit ManagedTunnelConnection(std::shared_ptr<TunnelConnection> tunnel) : tunnel_(std::move(tunnel)) {}

  Result<std::string> Start(std::int64_t id, const std::string& name, const std::string& password) override {
    return tunnel_->Start(std::to_string(id), name, password);
  }
  void Cancel() override { tunnel_->Cancel(); }
  void Reset() override { (void)tunnel_->Reset(); }
  bool WsConnecting() override { return tunnel_->WsConnecting(); }
  bool PeerConnected() override {
    std::shared_ptr<peer::Peer> p = tunnel_->Peer();
    return p && p->Connected();
  }
  void OnConnect(std::function<void()> listener) override { On(wc::kEventConnect, std::move(listener)); }
  void OnClose(std::function<void()> listener) override { On(wc::kEventClose, std::move(listener)); }
  void OnData(std::function<void(std::string_view message)> listener) override {
    On(wc::kEventData, [listener = std::move(listener)](const emitter::Bytes& bytes) {
      if (listener) listener(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
  }
  bool CapabilityAllowed(std::string_view code) const override { return tunnel_->CapabilityAllowed(code); }
  Status Send(const nlohmann::ordered_json& envelope) override { return tunnel_->Send(envelope); }
  std::stop_token Done() const override { return tunnel_->Done(); }

 private:
  void On(std::string_view event, emitter::Listener listener) {
    if (Status st = tunnel_->On(event, std::move(listener)); !st)
      foundation::logger::Error("cannot listen to", event, ":", st.error());
  }

  std::shared_ptr<TunnelConnection> tunnel_;
};

}  // namespace

std::shared_ptr<webrtc_manager::ManagedTunnel> Managed(std::shared_ptr<TunnelConnection> tunnel) {
  if (!tunnel) return nullptr;
  return std::make_shared<ManagedTunnelConnection>(std::move(tunnel));
}

Config CloudSessionConfig(const webrtc_manager::TunnelParams& params) {
  Config c;
  c.VncGatewaysList = params.vncGatewaysList;
  c.RdpGatewaysList = params.rdpGatewaysList;
  c.GatewaysSecretKey = params.gatewaysSecretKey;
  c.WebBookmarksList = params.webBookmarksList;
  c.RemoteDesktopInteraction = params.remoteDesktopInteraction;
  c.RemoteConsoleEnabled = params.remoteConsoleEnabled;
  c.UserPermissionCodes = params.userPermissionCodes;
  c.UserCapabilities = params.userCapabilities;
  c.LocalAdminRecovery = params.localAdminRecovery;
  c.ResetLocalAdminPassword = params.resetLocalAdminPassword;
  c.CloudRequested = true;
  return c;
}

}  // namespace lumora::tunnel::tunnel_connection
