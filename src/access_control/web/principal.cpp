#include "access_control/web/principal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "access_control/web/cookies.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::access_control::web {

namespace {

struct PreferenceRow {
  std::string_view capability;
  std::vector<std::string_view> members;
};

const std::vector<PreferenceRow>& PreferenceTable() {
  static const std::vector<PreferenceRow> table = {
      {"connections.manage",
       {"connectionsEnabled", "connectionsPassword", "vpnEnabled", "webrtcEnabled",
        "remoteDesktopInteraction", "remoteConsoleEnabled"}},
      {"routing.manage",
       {"vpnManualRoutes", "vpnWhitelistRanges", "firewallPortForwardings", "firewallOneToOneNatRules",
        "firewallGatewayRoutes"}},
      {"network.manage",
       {"vpnNetworkInterfaces", "mobileDataApn", "dhcpServerEnabled", "dhcpServerRules",
        "dhcpServerReservations"}},
      {"connection-resources.manage", {"vpnWebBookmarks", "firewallVncGateways", "firewallRdpGateways"}},
      {"system-settings.manage",
       {"webServerPort", "localWebServerPort", "rpcPort", "udpBroadcastPort", "ntpClientServers",
        "ntpClientMode", "ntpServerEnabled", "autoRebootEnabled", "autoRebootTime"}},
      {"developer.manage", {"updaterChannel", "developerModeEnabled"}},
      {"access-control.manage", {"settingsRequireAuth", "settingsPassword"}},
  };
  return table;
}

// The host of "host:port" or "[host]:port"; the whole address when it does
// not split that way (a bare host, a bare IPv6 address).
std::string SourceAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find("]:");
    if (close != std::string_view::npos && remote.find(']') == close)
      return std::string(remote.substr(1, close - 1));
    return std::string(remote);
  }
  const auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

std::string AccessToken(const http::Request& r) {
  std::string token = r.Cookie(cookiesForRequest(r).access);
  if (token.empty()) token = r.headers.Get(webserver::handler_pattern::kAccessTokenHeader);
  return token;
}

}  // namespace

Access::Access(std::shared_ptr<store::Store> store) : mode_(Mode::kActive), store_(std::move(store)) {}

Access::Access(Mode mode) : mode_(mode == Mode::kActive ? Mode::kFailedClosed : mode) {}

Result<std::shared_ptr<const accessPrincipal>> Access::authenticatePrincipal(const http::Request& r) const {
  if (const auto* held = r.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey)) {
    return *held;
  }
  const std::string token = AccessToken(r);
  if (token.empty()) return Unexpected(store::ErrSessionExpired);
  if (!store_) return Unexpected(store::ErrSessionExpired);
  auto verified = store_->VerifyAccess(token, store_->Clock().WallNow());
  if (!verified) return Unexpected(verified.error());
  auto principal = std::make_shared<accessPrincipal>();
  principal->User = std::make_shared<const store::User>(std::move(verified->first));
  principal->Session = std::make_shared<const store::Session>(std::move(verified->second));
  return std::shared_ptr<const accessPrincipal>(std::move(principal));
}

Result<std::shared_ptr<const accessPrincipal>> Access::authenticatePrincipal(
    const http::Request& r, std::string_view capability, std::optional<bool>& allowed) const {
  allowed.reset();
  if (const auto* held = r.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey)) {
    return *held;
  }
  const std::string token = AccessToken(r);
  if (token.empty()) return Unexpected(store::ErrSessionExpired);
  if (!store_) return Unexpected(store::ErrSessionExpired);
  auto verified = store_->VerifyAccessFor(token, capability, store_->Clock().WallNow());
  if (!verified) return Unexpected(verified.error());
  allowed = verified->Allowed;
  // The store's records are immutable and shared, not copied.
  auto principal = std::make_shared<accessPrincipal>();
  principal->User = std::move(verified->User);
  principal->Session = std::move(verified->Session);
  return std::shared_ptr<const accessPrincipal>(std::move(principal));
}

void Access::setContextPrincipal(http::Request& r, std::shared_ptr<const accessPrincipal> principal) {
  r.context.Set(accessPrincipalKey, std::move(principal));
}

bool Access::signedIn(const http::Request& r) const {
  if (!store_) return mode_ == Mode::kLegacy;
  auto principal = authenticatePrincipal(r);
  return principal && *principal && !(*principal)->Guest && (*principal)->User;
}

bool Access::requestAllowed(const http::Request& r, std::string_view capability) const {
  if (!store_) return mode_ == Mode::kLegacy;
  auto principal = authenticatePrincipal(r);
  const store::User* user = nullptr;
  if (principal && *principal && !(*principal)->Guest) user = (*principal)->User.get();
  return store_->Allowed(user, capability);
}

std::vector<bool> Access::requestAllowedEach(const http::Request& r,
                                             std::span<const std::string_view> capabilities) const {
  if (!store_) return std::vector<bool>(capabilities.size(), mode_ == Mode::kLegacy);
  auto principal = authenticatePrincipal(r);
  const store::User* user = nullptr;
  if (principal && *principal && !(*principal)->Guest) user = (*principal)->User.get();
  return store_->AllowedEach(user, capabilities);
}

bool Access::requireCapabilities(http::ResponseWriter& w, const http::Request& r,
                                 const std::vector<std::string>& capabilities) const {
  const std::string* missing = nullptr;
  for (const auto& code : capabilities) {
    if (code.empty() ? !signedIn(r) : !requestAllowed(r, code)) {
      missing = &code;
      break;
    }
  }
  if (!missing) return true;
  auto principal = authenticatePrincipal(r);
  const accessPrincipal* who = principal ? principal->get() : nullptr;
  const bool signed_in = who && who->User;
  const int status = signed_in ? 403 : 401;
  const std::string_view code = signed_in ? kCodePermissionDenied : kCodeUnauthorized;
  const std::string_view message = signed_in ? kMessagePermissionDenied : kMessageAuthenticationRequired;
  auditRequest(r, who, kActionAuthorize, *missing, kResultDenied, code);
  writeAccessError(w, status, code, message);
  return false;
}

bool Access::checkCSRF(http::ResponseWriter& w, const http::Request& r,
                       const accessPrincipal* principal) const {
  if (!isStateChanging(r.method) || verifyCSRF(r)) return true;
  auditRequest(r, principal, kActionCSRFVerify, r.path, kResultDenied, kReasonInvalidCSRFToken);
  writeAccessError(w, 403, kCodeCSRF, kMessageInvalidRequestToken);
  return false;
}

std::map<std::string, bool> Access::localTunnelCapabilities(const http::Request& r) const {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kDirect = {{
      {"remote-desktop", "remote-desktop.view"},
      {"remote-desktop-interaction", "remote-desktop.control"},
      {"file-transfer-read", "file-transfer.read"},
      {"file-transfer-write", "file-transfer.write"},
      {"remote-console", "remote-console.use"},
      {"task-manager", "task-manager.view"},
      {"runtime-logs", "runtime-logs.view"},
      {"vnc-gateways", "vnc-gateway.use"},
      {"rdp-gateways", "rdp-gateway.use"},
      {"web-bookmarks", "web-bookmark.use"},
      {"network-discovery", "network-discovery.view"},
      {"runtime-update", "runtime-update.manage"},
  }};
  std::map<std::string, bool> out;
  for (const auto& [feature, code] : kDirect) out[std::string(feature)] = requestAllowed(r, code);
  out["file-transfer"] = out["file-transfer-read"] || requestAllowed(r, "file-transfer.write");
  return out;
}

void Access::auditRequest(const http::Request& r, const accessPrincipal* principal, std::string_view action,
                          std::string_view resource, std::string_view result, std::string_view reason) const {
  if (!store_) return;
  store::AuditEvent event;
  if (principal && principal->User) {
    event.ActorUserID = principal->User->ID;
    event.ActorUsername = principal->User->Username;
  }
  event.SourceIP = SourceAddress(r.remote_addr);
  event.Action = action;
  event.Resource = resource;
  event.Result = result;
  event.Reason = reason;
  event.CorrelationID = r.headers.Get(kCorrelationHeader);
  // Refusals, and whatever an anonymous read leaves, come as fast as a peer
  // sends requests: they are folded per address and kind. Successes of a
  // signed-in caller (logins, changes, administration) are recorded one by
  // one.
  const bool anonymousRead =
      event.ActorUserID.empty() && (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS");
  const auto repeat = result == kResultDenied || anonymousRead ? store::Store::AuditRepeat::kFold
                                                               : store::Store::AuditRepeat::kRecordEach;
  if (auto stored = store_->RecordAudit(std::move(event), repeat); !stored) {
    foundation::logger::Errorf("access control: audit record not stored: {}", stored.error().message());
  }
}

std::vector<std::string> requiredPreferenceCapabilities(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  for (const auto& row : PreferenceTable()) {
    const bool present = std::any_of(row.members.begin(), row.members.end(), [&](std::string_view member) {
      auto it = body.find(member);
      return it != body.end() && !it->is_null();
    });
    if (present) out.emplace_back(row.capability);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumora::access_control::web
