// The handling of one connection request and the answers to the cloud
// service.

#include <unistd.h>

#include <climits>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/rights.hpp"
#include "app/wire_text/wire_text.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/text/text.hpp"
#include "vpn/vpn_log/log.hpp"
#include "vpn/vpn_log/redact.hpp"

namespace lumora::app {
namespace {

constexpr std::string_view kKindWebrtcError = "webrtc-error";
constexpr std::string_view kKindLocalAdminRecoveryError = "local-admin-recovery-error";
constexpr std::string_view kKindUpdateError = "update-error";
constexpr std::string_view kLogErrorUpdatingDevice = "Error updating device";
constexpr std::string_view kKindCheckForUpdatesError = "check-for-updates-error";
constexpr std::string_view kKindVpnError = "vpn-error";
constexpr std::string_view kMsgUnmarshalJson = "error-unmarshal-json";
constexpr std::string_view kMsgMarshalJson = "error-marshal-json";
constexpr std::string_view kMsgInvalidChannel = "error-invalid-channel";
constexpr std::string_view kMsgOwnerRequired = "local-admin-recovery-owner-required";
constexpr std::string_view kMsgRecoveryUnavailable = "local-admin-recovery-unavailable";
constexpr std::string_view kMsgPermissionDenied = "webrtc-permission-denied";
constexpr std::string_view kUpdateCheckFailed = "UPDATE_CHECK_FAILED";
constexpr std::string_view kDefaultChannel = "stable";
constexpr std::size_t kRoomPasswordLength = 7;
constexpr std::size_t kRoomPasswordRandomBytes = 20;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

bool IsBlank(std::string_view s) { return foundation::text::TrimSpace(s).empty(); }

vpn::vpn_log::Log ErrorLog(std::string_view message, std::string error) {
  vpn::vpn_log::Log log;
  log.Kind = std::string(vpn::vpn_log::kKindError);
  log.Message = std::string(message);
  log.Error = std::move(error);
  return log;
}

// The answer document: without HTML escaping, else the standard encoding.
Result<std::string> EncodeAnswer(const nlohmann::ordered_json& doc) {
  auto text = wire_text::marshalJSONNoHTMLEscape(doc);
  if (text) return text;
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

std::string Endpoint(std::int64_t id) { return "connections/" + std::to_string(id); }

void LogCheckRequestError(const Error& e) {
  foundation::logger::Info("Error during check request");
  foundation::logger::Error(e);
}

}  // namespace

Result<std::string> RoomPassword(const std::function<Result<std::string>(std::size_t)>& random) {
  auto bytes = random ? random(kRoomPasswordRandomBytes)
                      : foundation::crypto::GenerateRandomBytes(kRoomPasswordRandomBytes);
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() != kRoomPasswordRandomBytes) return Fail("short read from the random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : *bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex.substr(0, kRoomPasswordLength);
}

void App::manageRequest(const incomingRequest& request) {
  if (request.status == kStatusRequest) {
    if (request.type == kTypeVpn) {
      manageVpn(request);
    } else if (request.type == kTypeCheckForUpdates) {
      manageUpdateCheck(request);
    } else if (request.type == kTypeUpdate) {
      manageUpdate(request);
    } else if (request.type == kTypeWebrtc) {
      manageWebrtc(request, false);
    } else if (request.type == kTypeLocalAdminRecovery) {
      manageWebrtc(request, true);
    }
    return;
  }
  if (request.status == kStatusVpnCreated || request.status == kStatusWebrtcCreated)
    manageConfirmation(request);
}

void App::sendAnswer(std::int64_t connectionID, std::string_view status,
                     const std::optional<std::string>& data) {
  foundation::request::Form form{{"status", {std::string(status)}}};
  if (data) form["data"] = {*data};
  nlohmann::json reply;
  if (Status st = request_->Put(Endpoint(connectionID), form, nullptr, &reply); !st)
    LogCheckRequestError(st.error());
}

void App::manageError(std::int64_t connectionID, const Status& err, std::string_view kind,
                      const std::optional<std::vector<vpn::vpn_log::Log>>& logs) {
  // The log lines reach the runtime-log views of remote users: secrets are
  // redacted here too.
  if (!err) foundation::logger::Error(vpn::vpn_log::RedactSensitiveText(err.error().message()));
  const wire_text::errorAnswerData answer{
      .error = std::string(kind),
      .message = wire_text::errorMessageForWire(err),
      .logs = wire_text::logsForWire(logs),
  };
  nlohmann::ordered_json doc = answer;
  auto text = EncodeAnswer(doc);
  sendAnswer(connectionID, kStatusError, text ? *text : std::string());
}

void App::refreshWebrtcIceConfiguration() {
  if (!webrtcManager_) return;
  std::int32_t id = 0;
  {
    std::lock_guard lock(deviceMu_);
    id = Device_->Id;
  }
  if (Status st = webrtcManager_->RefreshIceConfiguration(*request_, id); !st) {
    foundation::logger::Info("Error getting WebRTC ICE configuration");
    foundation::logger::Error(st.error());
  }
}

// -------------------------------------------------------------- update check

void App::manageUpdateCheck(const incomingRequest& request) {
  if (!updater_) {
    manageError(request.id, Error("updates are not available in this build"), kKindCheckForUpdatesError,
                std::nullopt);
    return;
  }
  const auto ctx = ctx_.get_token();
  // Check every channel for an update, logging the channels that failed.
  UpdateCheckSnapshot snapshot = updater_->CheckUpdatesAvailable(ctx);
  updateInfoData info;
  info.updateCheck = snapshot.status;
  for (const auto& [channel, err] : snapshot.errors) {
    foundation::logger::Infof("Error getting update for channel {}", channel);
    foundation::logger::Error(err);
  }
  // The newest channel, and the version each channel offers.
  const std::string newestChannel = updater_->GetLatest(snapshot.available).first;
  for (const auto& [channel, release] : snapshot.available) info.releases[channel] = release.Version;
  // The releases of each channel; a failed channel marks the check failed.
  const ReleaseLists lists = updater_->GetReleases(ctx);
  if (!lists.errors.empty()) {
    info.updateCheck.errorCode = std::string(kUpdateCheckFailed);
    for (const auto& [channel, err] : lists.errors) {
      foundation::logger::Infof("Error getting releases for channel {}", channel);
      foundation::logger::Error(err);
    }
  }
  for (const auto& [channel, releases] : lists.releases) {
    std::vector<std::string> versions;
    for (const auto& r : releases) {
      if (!r.Version.empty()) versions.push_back(r.Version);
    }
    if (!versions.empty()) info.availableReleases[channel] = std::move(versions);
  }
  // The newest version, when its channel offers one.
  if (const auto it = info.releases.find(newestChannel);
      !newestChannel.empty() && it != info.releases.end()) {
    info.version = it->second;
    info.releaseChannel = newestChannel;
    info.releaseVersion = it->second;
  }
  // Answer with the update info.
  auto text = EncodeAnswer(nlohmann::ordered_json(info));
  if (!text) {
    const Error& e = text.error();
    manageError(request.id, e, kKindCheckForUpdatesError,
                std::vector{ErrorLog(kMsgMarshalJson, wire_text::errorMessageForWire(e))});
    return;
  }
  sendAnswer(request.id, kStatusUpdateInfo, *text);
}

// ------------------------------------------------------------------- update

void App::manageUpdate(const incomingRequest& request) {
  updateRequestData data{.channel = std::string(kDefaultChannel), .version = ""};
  if (!request.data.empty()) {
    auto decoded = DecodeUpdateRequestData(request.data);
    if (!decoded) {
      const Error& e = decoded.error();
      manageError(request.id, e, kKindUpdateError,
                  std::vector{ErrorLog(kMsgUnmarshalJson, wire_text::errorMessageForWire(e))});
      return;
    }
    data = std::move(decoded).value();
    if (data.channel != "alpha" && data.channel != "beta" && data.channel != "stable") {
      manageError(request.id, Error(std::string(wire_text::kInvalidChannelType)), kKindUpdateError,
                  std::vector{ErrorLog(kMsgInvalidChannel, std::string(wire_text::kInvalidChannelType))});
      return;
    }
  }
  if (!updater_) {
    manageError(request.id, Error("updates are not available in this build"), kKindUpdateError, std::nullopt);
    return;
  }
  auto updater = updater_;
  const auto restartDelay = options_.restartDelay;
  auto result = updater->UpdateVersion(data.channel, data.version, request.id, [this, updater, restartDelay] {
    StartTask([updater, restartDelay] {
      foundation::logger::Info("Update installed, Preparing to restart");
      std::this_thread::sleep_for(restartDelay);
      updater->Restart();
    });
  });
  if (!result) {
    // The cloud gets the public outcome only: the reason stays in the log.
    foundation::logger::Info(kLogErrorUpdatingDevice);
    foundation::logger::Error(result.error());
    updater->ManageUpdateError(request.id, result.error());
    return;
  }
  sendAnswer(request.id, kStatusUpdateDone, std::nullopt);
  StartTask([this, updater, id = request.id] { updater->MonitorUpdateResult(id, ctx_.get_token()); });
}

// ------------------------------------------------------------------- WebRTC

void App::manageWebrtc(const incomingRequest& request, bool localAdminRecovery) {
  // Refuse while WebRTC is disabled.
  if (!Preferences_->Read([](const foundation::preferences::Values& p) { return p.WebrtcEnabled; })) {
    sendAnswer(request.id, kStatusError, std::string(kWebrtcDisabledAnswer));
    return;
  }
  // Decode the request data, when there is any.
  RequestData data;
  if (!IsBlank(request.data)) {
    auto decoded = DecodeRequestData(request.data);
    if (!decoded) {
      const Error& e = decoded.error();
      manageError(request.id, e, kKindWebrtcError,
                  std::vector{ErrorLog(kMsgUnmarshalJson, wire_text::errorMessageForWire(e))});
      return;
    }
    data = std::move(decoded).value();
  }
  // Check the rights: a recovery needs the owner and the local store, a tunnel a capability.
  if (localAdminRecovery) {
    if (data.userIsOwner != true) {
      manageError(request.id, Error(std::string(kOwnerAuthorizationMissing)), kKindLocalAdminRecoveryError,
                  std::vector{ErrorLog(kMsgOwnerRequired, "")});
      return;
    }
    if (!accessControl_ || !accessControl_->HasStore()) {
      manageError(request.id, Error(std::string(kLocalAccessControlUnavailable)),
                  kKindLocalAdminRecoveryError, std::vector{ErrorLog(kMsgRecoveryUnavailable, "")});
      return;
    }
  } else if (!AnyCapabilityAllowed(data.userCapabilities, data.userPermissionCodes, kTunnelCapabilityCodes)) {
    manageError(request.id, Error(std::string(kWebrtcPermissionDenied)), kKindWebrtcError,
                std::vector{ErrorLog(kMsgPermissionDenied, "")});
    return;
  }
  if (!webrtcManager_) {
    manageError(request.id, Error("webrtc sessions are not available in this build"), kKindWebrtcError,
                std::vector<vpn::vpn_log::Log>{});
    return;
  }
  // A weak random source fails the request instead of giving a weak
  // password.
  auto password = RoomPassword(context_.random());
  if (!password) {
    manageError(request.id, password.error().Wrap("cannot generate the room password"), kKindWebrtcError,
                std::vector<vpn::vpn_log::Log>{});
    return;
  }
  // Refresh the ICE configuration.
  refreshWebrtcIceConfiguration();
  // Start the room with the settings, the device's key and the caller's rights.
  WebrtcStartParams params;
  params.connectionID = request.id;
  params.name = HostName();
  params.password = *password;
  {
    // The lists with the key they were written under (see secretKeyMu_).
    std::lock_guard keyLock(secretKeyMu_);
    Preferences_->Read([&params](const foundation::preferences::Values& p) {
      params.vncGateways = p.FirewallVncGateways;
      params.rdpGateways = p.FirewallRdpGateways;
      params.webBookmarks = p.VpnWebBookmarks;
      params.remoteDesktopInteraction = p.RemoteDesktopInteraction;
      params.remoteConsoleEnabled = p.RemoteConsoleEnabled;
    });
    std::lock_guard lock(deviceMu_);
    params.secretKey = Device_->SecretKey;
  }
  if (localAdminRecovery) {
    params.rights =
        TunnelRights{.permissionCodes = std::nullopt, .capabilities = std::map<std::string, bool>{}};
  } else {
    params.rights =
        TunnelRights{.permissionCodes = data.userPermissionCodes, .capabilities = data.userCapabilities};
  }
  params.localAdminRecovery = localAdminRecovery;
  if (localAdminRecovery) {
    params.passwordResetHook = [accessControl = accessControl_](const std::string& newPassword) {
      return accessControl->ResetLocalAdminFromLumoraOwner(newPassword);
    };
  }
  params.dataHook = [this](const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message) {
    onWebrtcData(tunnel, message);
  };
  params.closeHook = [this, id = request.id](const Status&) { deleteDeviceConnection(id); };
  auto room = webrtcManager_->Start(std::move(params));
  // A room that did not start fails the request.
  if (!room) {
    manageError(request.id, room.error(), kKindWebrtcError, std::vector<vpn::vpn_log::Log>{});
    return;
  }
  // Answer with the room and its password.
  auto text = EncodeAnswer(nlohmann::ordered_json(webrtcRoomData{.room = *room, .password = *password}));
  if (!text) {
    manageError(request.id, text.error(), kKindWebrtcError, std::vector<vpn::vpn_log::Log>{});
    return;
  }
  sendAnswer(request.id, kStatusWebrtcCreated, *text);
}

// ---------------------------------------------------------------------- VPN

void App::manageVpn(const incomingRequest& request) {
  if (!Preferences_->Read([](const foundation::preferences::Values& p) { return p.VpnEnabled; })) {
    sendAnswer(request.id, kStatusError, std::string(kVpnDisabledAnswer));
    return;
  }
  if (!vpn_) {
    manageError(request.id, Error("vpn server requests are not available in this build"), kKindVpnError,
                std::nullopt);
    return;
  }
  vpn_->HandleServerRequest(*this, request);
}

// ------------------------------------------------------------- confirmation

void App::manageConfirmation(const incomingRequest& request) {
  const bool isVpn = request.status == kStatusVpnCreated;
  const std::int64_t id = request.id;
  // A connection not known here is deleted on the server.
  const bool known =
      isVpn ? (vpn_ && vpn_->HasServerConnection(id)) : (webrtcManager_ && webrtcManager_->HasConnection(id));
  if (!known) {
    nlohmann::json reply;
    if (Status st = request_->Delete(Endpoint(id) + "/device", {}, nullptr, &reply); !st) {
      LogCheckRequestError(st.error());
    }
    return;
  }
  // Verify the connection; an unverified WebRTC one ends here.
  const bool verified = isVpn ? vpn_->VerifyServerConnection(id) : webrtcManager_->VerifyConnection(id);
  if (!verified && !isVpn) return;
  // The connection's last heart beat.
  const std::optional<TimePoint> heartBeat =
      isVpn ? vpn_->ServerConnectionHeartBeatTime(id) : webrtcManager_->HeartBeatTime(id);
  if (!heartBeat) return;
  // Past the maximum age, send the server a heart beat and renew its time.
  const TimePoint now = Now();
  if (now - *heartBeat > options_.heartBeatMaxAge) {
    if (Status st = request_->Get(Endpoint(id) + "/heart-beat-device", {}, nullptr, nullptr); !st) {
      LogCheckRequestError(st.error());
    }
    if (isVpn) {
      vpn_->SetServerConnectionHeartBeatTime(id, now);
    } else {
      webrtcManager_->SetHeartBeatTime(id, now);
    }
  }
}

}  // namespace lumora::app
