#include "app/webrtc_sessions/webrtc_sessions.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/request/request.hpp"

namespace lumora::app::webrtc_sessions {

namespace {

namespace wm = tunnel::webrtc_manager;

// The core's view of one tunnel, for its message handlers, which may keep it
// beyond the tunnel's life: it holds the tunnel weakly.
class Handle final : public app::TunnelHandle {
 public:
  explicit Handle(const std::shared_ptr<wm::ManagedTunnel>& tunnel)
      : tunnel_(tunnel), done_(tunnel ? tunnel->Done() : std::stop_token{}) {}
  bool CapabilityAllowed(std::string_view code) const override {
    const std::shared_ptr<wm::ManagedTunnel> t = tunnel_.lock();
    return t && t->CapabilityAllowed(code);
  }
  Status Send(const nlohmann::ordered_json& envelope) override {
    const std::shared_ptr<wm::ManagedTunnel> t = tunnel_.lock();
    if (!t) return Fail(std::string(app::kErrTunnelClosed));
    return t->Send(envelope);
  }
  std::stop_token Done() const override { return done_; }

 private:
  const std::weak_ptr<wm::ManagedTunnel> tunnel_;
  // Taken while the tunnel lives: it still tells after the tunnel has gone.
  const std::stop_token done_;
};

// The one handle of a session's tunnel, made at its first data message.
class HandleSlot {
 public:
  std::shared_ptr<app::TunnelHandle> For(const std::shared_ptr<wm::ManagedTunnel>& tunnel) {
    std::lock_guard lock(mu_);
    if (!handle_) handle_ = std::make_shared<Handle>(tunnel);
    return handle_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<app::TunnelHandle> handle_;  // guarded by mu_
};

class ManagerSessions final : public app::WebrtcSessions {
 public:
  ManagerSessions(Shared shared, MakeTunnel make)
      : shared_(std::move(shared)), manager_([this, make = std::move(make)](const wm::TunnelParams& params) {
          return make ? make(params, shared_) : nullptr;
        }) {}

  std::vector<app::WebrtcSessionInfo> Sessions() override {
    std::vector<app::WebrtcSessionInfo> out;
    for (const wm::Session& s : manager_.Sessions()) out.push_back({s.ID, s.StartedAt, s.Connected});
    return out;
  }

  Result<std::string> Start(app::WebrtcStartParams p) override {
    wm::StartParams sp;
    sp.id = p.connectionID;
    sp.name = std::move(p.name);
    sp.password = std::move(p.password);
    sp.tunnel.vncGatewaysList = std::move(p.vncGateways);
    sp.tunnel.rdpGatewaysList = std::move(p.rdpGateways);
    sp.tunnel.gatewaysSecretKey = std::move(p.secretKey);
    sp.tunnel.webBookmarksList = std::move(p.webBookmarks);
    sp.tunnel.remoteDesktopInteraction = p.remoteDesktopInteraction;
    sp.tunnel.remoteConsoleEnabled = p.remoteConsoleEnabled;
    sp.tunnel.userPermissionCodes = std::move(p.rights.permissionCodes);
    sp.tunnel.userCapabilities = std::move(p.rights.capabilities);
    sp.tunnel.localAdminRecovery = p.localAdminRecovery;
    sp.tunnel.resetLocalAdminPassword = std::move(p.passwordResetHook);
    if (p.dataHook) {
      sp.onDataEvent = [hook = std::move(p.dataHook), slot = std::make_shared<HandleSlot>()](
                           const std::shared_ptr<wm::ManagedTunnel>& tunnel, std::string_view message) {
        hook(slot->For(tunnel), message);
      };
    }
    sp.onCloseEvent = std::move(p.closeHook);
    return manager_.Start(std::move(sp));
  }

  bool HasConnection(std::int64_t id) override { return manager_.HasConnection(id); }
  bool VerifyConnection(std::int64_t id) override { return manager_.VerifyConnection(id); }
  std::optional<app::TimePoint> HeartBeatTime(std::int64_t id) override { return manager_.HeartBeatTime(id); }
  bool SetHeartBeatTime(std::int64_t id, app::TimePoint t) override {
    return manager_.SetHeartBeatTime(id, t);
  }
  void ResetConnections() override { manager_.ResetConnections(); }
  void RemoveUnverifiedConnections() override { manager_.RemoveUnverifiedConnections(); }
  void RemoveAllConnections(const Status& reason) override { manager_.RemoveAllConnections(reason); }
  bool removeSession(std::int64_t id, app::TimePoint startedAt) override {
    return manager_.RemoveSession(id, startedAt);
  }

  Status RefreshIceConfiguration(foundation::request::Request& rest, std::int32_t deviceId) override {
    return tunnel::ice_config::refreshWebrtcIceConfiguration(&rest, shared_.Configuration.get(), deviceId);
  }

 private:
  Shared shared_;
  wm::WebrtcManager manager_;
};

}  // namespace

std::shared_ptr<app::WebrtcSessions> New(const app::WebrtcManagerConfig& config, MakeTunnel make,
                                         std::shared_ptr<tunnel::streams::Streams> streams) {
  Shared shared;
  shared.SignalServerUrl = config.SignalServerUrl;
  shared.Configuration =
      std::make_shared<tunnel::ice_config::SharedConfiguration>(tunnel::ice_config::ConfigurationFromSetup(
          config.StunServerUrl, config.TurnServerUrl, config.TurnUsername, config.TurnPassword));
  shared.Streams = streams ? std::move(streams) : std::make_shared<tunnel::streams::Streams>();
  return std::make_shared<ManagerSessions>(std::move(shared), std::move(make));
}

}  // namespace lumora::app::webrtc_sessions
