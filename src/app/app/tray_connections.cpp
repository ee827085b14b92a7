// The native connections of the runtime as the tray lists them: the
// registry of direct sessions, the names of the users behind brokered
// requests, the one sorted list of every source, and the disconnect of one
// listed session with its audit record.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"
#include "app/app/tray_connection.hpp"
#include "app/tray_display_name/tray_display_name.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app {

namespace {

constexpr std::string_view kUnsupportedNativeConnection = "unsupported native connection";
constexpr std::string_view kTrayAuditActor = "local-tray";
constexpr std::string_view kTrayAuditAction = "tray.connection.disconnect";
constexpr std::string_view kTrayAuditFailed = "Unable to record tray disconnect audit event";
constexpr std::string_view kRemotePeer = "Remote peer";
constexpr std::string_view kRemoteRuntime = "Remote runtime";

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The record comes from the VPN controller, which keeps what the other side
// sent: a member of another type counts as absent.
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

// The other device of the VPN client connection, as the tray names it.
std::string OutgoingVpnPeer(const nlohmann::json& data) {
  std::string peer = tray_display_name::trayDisplayName(TextMember(data, "deviceName"));
  if (const std::int64_t deviceId = IntegerMember(data, "deviceId"); deviceId >= 1)
    peer = peer.empty() ? fmt::format("Device #{}", deviceId) : fmt::format("{} (#{})", peer, deviceId);
  if (peer.empty()) peer = tray_display_name::trayDisplayName(TextMember(data, "serverIp"));
  if (peer.empty()) peer = kRemoteRuntime;
  return peer;
}

std::string_view AuditResult(const TrayDisconnectResult& r) {
  if (!r.err) return "error";
  return r.stopped ? "success" : "noop";
}

}  // namespace

// ------------------------------------------------------------- direct sessions

std::int64_t App::addTrayDirectSession(std::string_view peer, std::function<void()> close) {
  TrayConnection connection{.Direction = std::string(kTrayDirectionIncoming),
                            .Kind = std::string(kTrayKindWebrtcLocal),
                            .Peer = tray_display_name::trayDisplayName(peer),
                            .State = std::string(kTrayStateConnecting),
                            .StartedAt = Now()};
  std::lock_guard lock(trayDirectMu);
  const std::int64_t id = ~trayDirectSequence++;
  connection.ID = id;
  trayDirectSessions[id] = trayDirectSession{.connection = std::move(connection), .close = std::move(close)};
  return id;
}

void App::updateTrayDirectSession(std::int64_t id, bool connected) {
  std::lock_guard lock(trayDirectMu);
  if (!connected) {
    trayDirectSessions.erase(id);
    return;
  }
  if (const auto it = trayDirectSessions.find(id); it != trayDirectSessions.end())
    it->second.connection.State = kTrayStateConnected;
}

void App::removePendingTrayDirectSession(std::int64_t id) {
  std::lock_guard lock(trayDirectMu);
  const auto it = trayDirectSessions.find(id);
  if (it != trayDirectSessions.end() && it->second.connection.State != kTrayStateConnected)
    trayDirectSessions.erase(it);
}

bool App::disconnectTrayDirectSession(std::int64_t id) {
  std::function<void()> close;
  {
    std::lock_guard lock(trayDirectMu);
    const auto it = trayDirectSessions.find(id);
    if (it == trayDirectSessions.end()) return false;
    close = std::move(it->second.close);
    trayDirectSessions.erase(it);
  }
  // Closing the tunnel reports back through updateTrayDirectSession.
  if (close) close();
  return true;
}

std::size_t App::controlConnectionCount() {
  std::size_t count = 0;
  {
    std::lock_guard lock(trayDirectMu);
    count = trayDirectSessions.size();
  }
  if (webrtcManager_) count += webrtcManager_->Sessions().size();
  return count;
}

// ---------------------------------------------------------------- peers

void App::rememberTrayPeers(const std::vector<incomingRequest>& requests) {
  std::map<std::int64_t, trayPeer> table;
  for (const incomingRequest& r : requests) {
    if (r.id <= 0) continue;
    if (r.type != kTypeVpn && r.type != kTypeWebrtc && r.type != kTypeLocalAdminRecovery) continue;
    table[r.id] =
        trayPeer{.UserID = r.userId, .Name = tray_display_name::trayDisplayName(r.userName.value_or(""))};
  }
  std::unique_lock lock(trayPeersMu);
  trayPeers.swap(table);
}

std::string App::trayIncomingPeer(std::int64_t id) {
  trayPeer peer;
  {
    std::shared_lock lock(trayPeersMu);
    if (const auto it = trayPeers.find(id); it != trayPeers.end()) peer = it->second;
  }
  if (!peer.Name.empty()) return peer.Name;
  if (peer.UserID < 1) return std::string(kRemotePeer);
  return fmt::format("User #{}", peer.UserID);
}

std::pair<std::int32_t, std::string> App::trayDeviceIdentity() {
  return {DeviceId(), tray_display_name::trayDisplayName(HostName())};
}

// ---------------------------------------------------------------- the list

std::vector<TrayConnection> App::TrayConnections() {
  std::vector<TrayConnection> out;
  {
    std::lock_guard lock(trayDirectMu);
    for (const auto& [id, session] : trayDirectSessions) out.push_back(session.connection);
  }

  if (vpn_) {
    for (const VpnServerSessionInfo& s : vpn_->ServerSessions()) {
      out.push_back({.ID = s.ID,
                     .Direction = std::string(kTrayDirectionIncoming),
                     .Kind = std::string(kTrayKindVpn),
                     .Peer = trayIncomingPeer(s.ID),
                     .State = std::string(s.Connected ? kTrayStateConnected : kTrayStateConnecting),
                     .StartedAt = s.StartedAt});
    }
    const VpnStatusSnapshot snapshot = vpn_->StatusSnapshot();
    const nlohmann::json* data = snapshot.clientConnectionData && snapshot.clientConnectionData->is_object()
                                     ? snapshot.clientConnectionData.get()
                                     : nullptr;
    const std::int64_t connectionId = data ? IntegerMember(*data, "connectionId") : 0;
    if (connectionId > 0) {
      out.push_back(
          {.ID = connectionId,
           .Direction = std::string(kTrayDirectionOutgoing),
           .Kind = std::string(kTrayKindVpn),
           .Peer = OutgoingVpnPeer(*data),
           .State = std::string(snapshot.connectedClient ? kTrayStateConnected : kTrayStateConnecting),
           .StartedAt = snapshot.clientStartedAt});
    } else {
      std::optional<TrayConnection> starting;
      {
        std::lock_guard lock(vpnClientStartMu);
        if (vpnClientStartInProgress && vpnClientStartConnectionID >= 1) {
          starting = TrayConnection{.ID = vpnClientStartConnectionID,
                                    .Direction = std::string(kTrayDirectionOutgoing),
                                    .Kind = std::string(kTrayKindVpn),
                                    .Peer = std::string(kRemoteRuntime),
                                    .State = std::string(kTrayStateConnecting),
                                    .StartedAt = vpnClientStartAt};
        }
      }
      if (starting) out.push_back(std::move(*starting));
    }
  }

  if (webrtcManager_) {
    for (const WebrtcSessionInfo& s : webrtcManager_->Sessions()) {
      out.push_back({.ID = s.ID,
                     .Direction = std::string(kTrayDirectionIncoming),
                     .Kind = std::string(kTrayKindWebrtc),
                     .Peer = trayIncomingPeer(s.ID),
                     .State = std::string(s.Connected ? kTrayStateConnected : kTrayStateConnecting),
                     .StartedAt = s.StartedAt});
    }
  }

  std::sort(out.begin(), out.end(), [](const TrayConnection& a, const TrayConnection& b) {
    return std::tie(a.Direction, a.Kind, a.ID) < std::tie(b.Direction, b.Kind, b.ID);
  });
  return out;
}

// ----------------------------------------------------------- the disconnect

TrayDisconnectResult App::DisconnectTrayConnection(const TrayConnection& connection) {
  if (connection.ID == 0) return {};
  const bool incoming = connection.Direction == kTrayDirectionIncoming;
  const bool outgoing = connection.Direction == kTrayDirectionOutgoing;
  const bool supported =
      (incoming && (connection.Kind == kTrayKindWebrtcLocal || connection.Kind == kTrayKindVpn ||
                    connection.Kind == kTrayKindWebrtc)) ||
      (outgoing && connection.Kind == kTrayKindVpn);

  TrayDisconnectResult result;
  if (!supported) {
    // No source lists such a session; the attempt is still recorded.
    result.err = Fail(std::string(kUnsupportedNativeConnection));
  } else {
    // Only the session that is listed now, with the same start: a later
    // session that reuses the id is never hit.
    const std::vector<TrayConnection> listed = TrayConnections();
    const bool found = std::any_of(listed.begin(), listed.end(), [&](const TrayConnection& c) {
      return c.ID == connection.ID && c.Kind == connection.Kind && c.Direction == connection.Direction &&
             c.StartedAt == connection.StartedAt;
    });
    if (!found) return {};

    const std::int64_t id = connection.ID;
    const TimePoint startedAt = connection.StartedAt;
    if (connection.Kind == kTrayKindWebrtcLocal) {
      result.stopped = disconnectTrayDirectSession(id);
    } else if (connection.Kind == kTrayKindVpn && outgoing) {
      const bool cancelled = cancelVpnClientStartMatching(id, startedAt);
      VpnSessionStop stop;
      if (vpn_) stop = vpn_->disconnectClientSession(id, startedAt);
      result.stopped = cancelled || stop.stopped;
      result.err = std::move(stop.err);
    } else if (connection.Kind == kTrayKindVpn) {
      VpnSessionStop stop;
      if (vpn_) stop = vpn_->disconnectServerSession(id, startedAt);
      result.stopped = stop.stopped;
      result.err = std::move(stop.err);
      if (stop.stopped) deleteDeviceConnection(id);
    } else if (webrtcManager_) {
      result.stopped = webrtcManager_->removeSession(id, startedAt);
    }
  }

  if (result.stopped && !browserClientsSnapshot().empty()) broadcastBrowserInfo(false);

  if (accessControl_ && accessControl_->HasStore()) {
    const nlohmann::json metadata = {
        {"connectionId", connection.ID}, {"direction", connection.Direction}, {"kind", connection.Kind}};
    const Status recorded = accessControl_->RecordAudit(
        kTrayAuditActor, kTrayAuditAction, fmt::format("connection/{}/{}", connection.Kind, connection.ID),
        AuditResult(result), metadata);
    if (!recorded) {
      foundation::logger::Error(kTrayAuditFailed);
      foundation::logger::Error(recorded.error());
    }
  }
  return result;
}

}  // namespace lumora::app
