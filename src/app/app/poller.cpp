// The connection-request poller: bursts of "connections/check-requests"
// polls, each reconciling the device's sessions and VPN server connections
// with the list.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"

namespace lumora::app {
namespace {

constexpr std::string_view kCheckRequestsEndpoint = "connections/check-requests";

}  // namespace

void App::InitTimerCheckRequests() {
  if (stopping_.load() || ctx_.stop_requested()) return;
  foundation::logger::Debug("Starting timer check requests");
  if (checkRequestsScheduler_->IsRunning()) {
    checkRequestsScheduler_->Trigger();
    return;
  }
  checkRequestsScheduler_->Start();
  foundation::logger::Debug("Stop timer check requests");
}

bool App::StartCheckRequestsTask() {
  return StartTask([this] { InitTimerCheckRequests(); });
}

void App::timerCheckRequests() {
  // The TAP check.
  if (vpn_ && (vpn_->ConnectedServer() || vpn_->ConnectedClient())) {
    Result<std::vector<std::string>> names =
        components_.network
            ? components_.network->InterfaceNames()
            : Result<std::vector<std::string>>(Error("network inventory is not available in this build"));
    if (!names || std::find(names->begin(), names->end(), Setup_->TapDevice) == names->end()) {
      vpn_->DisconnectAll();
    }
  }
  // The connection settings: nothing to check while connections are disabled.
  const auto [enabled, password] = Preferences_->Read([](const foundation::preferences::Values& p) {
    return std::pair{p.ConnectionsEnabled, p.ConnectionsPassword};
  });
  if (!enabled) return;

  // Fetch the pending requests from the server.
  foundation::logger::Debug("Checking requests");
  nlohmann::json reply;
  Status st = request_->Post(kCheckRequestsEndpoint, {{"password", {password}}}, nullptr, &reply);
  Result<std::vector<incomingRequest>> list =
      st ? DecodeCheckRequestsResponse(reply) : Result<std::vector<incomingRequest>>(st.error());
  if (!list) {
    foundation::logger::Info("Error during check request");
    foundation::logger::Error(list.error());
    return;
  }

  // Log the open connections, then mark them all unverified.
  if (vpn_) {
    for (const std::int64_t id : vpn_->ServerConnectionIDs()) foundation::logger::Debug("VPN ", id);
  }
  if (webrtcManager_) {
    for (const auto& s : webrtcManager_->Sessions()) foundation::logger::Debug("WebRTC ", s.ID);
  }
  if (vpn_) vpn_->ResetServerConnections();
  if (webrtcManager_) webrtcManager_->ResetConnections();

  // Remember the requesting peers for the tray.
  rememberTrayPeers(*list);

  // Handle each request, until the app stops.
  for (const incomingRequest& r : *list) {
    if (stopping_.load() || ctx_.stop_requested()) return;
    manageRequest(r);
  }

  // Drop the connections no request verified; a VPN server left with none disconnects.
  if (vpn_) {
    vpn_->RemoveUnverifiedServerConnections();
    if (vpn_->ConnectedServer() && vpn_->ServerConnectionCount() == 0) vpn_->DisconnectAll();
  }
  if (webrtcManager_) webrtcManager_->RemoveUnverifiedConnections();

  // No request pending: stop the scheduler.
  if (list->empty()) checkRequestsScheduler_->Stop();
}

void App::TimerCheckRequestsFallback() {
  // On the io_context nothing waits for the next tick: the tick hands the
  // burst to a task (a long one: a burst lasts while requests come). One
  // burst at a time: the ticks that fall due during a burst are dropped.
  StartTicker(
      options_.checkRequestsFallbackPeriod,
      [this] {
        if (ctx_.stop_requested() || mqttConnected_.load() || fallbackBurst_.exchange(true)) return;
        foundation::logger::Info("Running once timer check requests for fallback");
        const bool started = StartTask([this] {
          InitTimerCheckRequests();
          fallbackBurst_.store(false);
        });
        if (!started) fallbackBurst_.store(false);
      },
      &App::fallbackTicker_);
}

std::string vpnModeLabel(VpnController* vpn) {
  if (vpn == nullptr) return "unknown";
  const std::string mode = vpn->TransportMode();
  if (mode == "udp-adaptive" || mode == "udp-p2p" || mode == "udp-relay" || mode == "tcp-relay") return mode;
  return vpn->SupernodeUseTCP() ? "tcp-relay" : "udp-adaptive";
}

}  // namespace lumora::app
