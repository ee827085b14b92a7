// The VPN status the web interface and the local page show, and the guard
// that admits one VPN client start at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/browser_clients.hpp"
#include "app/app/records.hpp"

namespace lumora::app {

namespace {

// The record comes from the VPN controller, which keeps whatever the cloud
// service sent: a member of an unexpected type is treated as absent, never
// as an error.
std::string TextMember(const nlohmann::json& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t IntegerMember(const nlohmann::json& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool BoolMember(const nlohmann::json& data, std::string_view key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::shared_ptr<const nlohmann::ordered_json> redactedVpnRuntimeConnection(
    const std::shared_ptr<const nlohmann::json>& data) {
  if (!data || !data->is_object()) return nullptr;
  const nlohmann::json& d = *data;
  auto out = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  auto text = [&](std::string_view key, std::string value) {
    if (!value.empty()) (*out)[std::string(key)] = std::move(value);
  };
  auto integer = [&](std::string_view key) {
    if (const std::int64_t v = IntegerMember(d, key); v != 0) (*out)[std::string(key)] = v;
  };
  integer("connectionId");
  std::string supernode = TextMember(d, "supernodeUrl");
  if (supernode.empty()) {
    const auto urls = d.find("supernodeUrls");
    if (urls != d.end() && urls->is_array() && !urls->empty() && urls->front().is_string())
      supernode = urls->front().get<std::string>();
  }
  text("supernodeUrl", std::move(supernode));
  for (const std::string_view key : {"supernodeVersion", "subnet", "serverIp", "clientIp"})
    text(key, TextMember(d, key));
  integer("webServerPort");
  (*out)["sslEnabled"] = BoolMember(d, "sslEnabled");
  text("socketStatus", TextMember(d, "socketStatus"));
  for (const std::string_view key : {"socketAttempt", "socketMaxAttempts", "socketLatency"}) integer(key);
  for (const std::string_view key :
       {"socketQuality", "transport", "transportStatus", "observedPath", "fallbackReason"})
    text(key, TextMember(d, key));
  return out;
}

VpnRuntimeStatus App::vpnRuntimeStatus() {
  VpnRuntimeStatus status;
  if (!vpn_) return status;
  VpnStatusSnapshot snapshot = vpn_->StatusSnapshot();
  // A record exists from the moment a client start is accepted, before the
  // client role is connected.
  const bool clientRecord = snapshot.clientConnectionData && !snapshot.clientConnectionData->is_null();
  status.connectedClient = snapshot.connectedClient;
  status.connectedServer = snapshot.connectedServer;
  status.clientConnectionsAmount = snapshot.connectedClient || clientRecord ? 1 : 0;
  status.serverConnectionsAmount = static_cast<std::int64_t>(snapshot.serverConnections);
  status.connected = snapshot.connectedClient || snapshot.connectedServer ||
                     status.clientConnectionsAmount == 1 || status.serverConnectionsAmount > 0;
  if (clientRecord) {
    status.clientConnection = redactedVpnRuntimeConnection(snapshot.clientConnectionData);
    status.clientConnectionData = std::move(snapshot.clientConnectionData);
  }
  return status;
}

// ------------------------------------------------------ client start guard

std::optional<App::VpnClientStart> App::tryBeginVpnClientStart(std::int64_t connectionID) {
  std::lock_guard lock(vpnClientStartMu);
  if (vpnClientStartInProgress) return std::nullopt;
  // A VPN role already connected leaves no room for a client start.
  if (vpn_ && (vpn_->ConnectedServer() || vpn_->ConnectedClient())) return std::nullopt;
  const TimePoint now = Now();
  std::stop_source source;
  vpnClientStartInProgress = true;
  vpnClientStartConnectionID = connectionID;
  vpnClientStartAt = now;
  vpnClientStartCancel = source;
  return VpnClientStart{.ctx = source.get_token(), .startedAt = now};
}

void App::finishVpnClientStart(std::int64_t connectionID) {
  std::lock_guard lock(vpnClientStartMu);
  if (!vpnClientStartInProgress || vpnClientStartConnectionID != connectionID) return;
  vpnClientStartInProgress = false;
  vpnClientStartConnectionID = 0;
  vpnClientStartAt = {};
  // The start's context is not cancelled: the start has ended anyway.
  vpnClientStartCancel = std::stop_source(std::nostopstate);
}

void App::cancelVpnClientStart() {
  std::stop_source cancel(std::nostopstate);
  {
    std::lock_guard lock(vpnClientStartMu);
    if (!vpnClientStartInProgress) return;
    cancel = vpnClientStartCancel;
  }
  // Outside the lock: a stop callback of the start runs right here.
  if (cancel.stop_possible()) cancel.request_stop();
}

bool App::cancelVpnClientStartMatching(std::int64_t connectionID, std::optional<TimePoint> startedAt) {
  std::stop_source cancel(std::nostopstate);
  {
    std::lock_guard lock(vpnClientStartMu);
    if (connectionID < 1 || !vpnClientStartInProgress || vpnClientStartConnectionID != connectionID)
      return false;
    if (startedAt && *startedAt != vpnClientStartAt) return false;
    cancel = vpnClientStartCancel;
  }
  if (cancel.stop_possible()) cancel.request_stop();
  return true;
}

}  // namespace lumora::app
