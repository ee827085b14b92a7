#pragma once

// The records exchanged with the cloud service about connection requests, and
// the device's description of itself.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app/ports.hpp"
#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::app {

// Statuses and types of a connection request.
inline constexpr std::string_view kStatusRequest = "request";
inline constexpr std::string_view kStatusVpnCreated = "vpn-created";
inline constexpr std::string_view kStatusWebrtcCreated = "webrtc-created";
inline constexpr std::string_view kStatusUpdateInfo = "update-info";
inline constexpr std::string_view kStatusUpdateDone = "update-done";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kTypeVpn = "vpn";
inline constexpr std::string_view kTypeWebrtc = "webrtc";
inline constexpr std::string_view kTypeLocalAdminRecovery = "local-admin-recovery";
inline constexpr std::string_view kTypeUpdate = "update";
inline constexpr std::string_view kTypeCheckForUpdates = "check-for-updates";

// One connection request of the check-requests reply.
struct incomingRequest {
  std::int64_t id = 0;
  std::int64_t userId = 0;
  std::optional<std::string> userName;
  std::string status;
  std::string type;
  std::string data;  // a JSON document carried as text
};

// The reply of "connections/check-requests": its "data" list (null or
// absent gives an empty list). Unknown keys are ignored; a member of the
// wrong type fails.
Result<std::vector<incomingRequest>> DecodeCheckRequestsResponse(const nlohmann::json& reply);

// The data of a "webrtc" or "local-admin-recovery" request.
struct RequestData {
  std::optional<std::vector<std::string>> userPermissionCodes;
  std::optional<std::map<std::string, bool>> userCapabilities;
  std::optional<bool> userIsOwner;
};
Result<RequestData> DecodeRequestData(std::string_view text);

// The data of an "update" request.
struct updateRequestData {
  std::string channel;
  std::string version;
};
Result<updateRequestData> DecodeUpdateRequestData(std::string_view text);

// The answer of a started WebRTC session.
struct webrtcRoomData {
  std::string room;
  std::string password;
};

// The answer of an update check.
struct updateInfoData {
  std::string version;         // omitted when empty
  std::string releaseChannel;  // "release": {channel, version}
  std::string releaseVersion;
  std::map<std::string, std::string> releases;                        // omitted when empty
  std::map<std::string, std::vector<std::string>> availableReleases;  // omitted when empty
  UpdateCheckStatus updateCheck;
};

void to_json(nlohmann::ordered_json& j, const webrtcRoomData& d);
void to_json(nlohmann::ordered_json& j, const UpdateCheckStatus& s);
void to_json(nlohmann::ordered_json& j, const updateInfoData& d);

// What the device says about itself at login and registration.
struct DeviceInfo {
  std::optional<std::vector<std::string>> macAddress;
  std::map<std::string, std::vector<foundation::network_records::Subnet>> networkInterfaces;
  bool dhcpServer = false;  // the feature flags
  bool ntpServer = false;
  bool apn = false;
  bool discoverDevices = false;
  std::map<std::string, bool> capabilities;
  std::string systemInfo;
  std::string version;
};

// The VPN status the web interface and the local page show.
struct VpnRuntimeStatus {
  bool connected = false;
  bool connectedClient = false;
  bool connectedServer = false;
  std::int64_t clientConnectionsAmount = 0;  // 0 or 1
  std::int64_t serverConnectionsAmount = 0;
  // The redacted summary of the client connection record, when one exists.
  std::shared_ptr<const nlohmann::ordered_json> clientConnection;
  // The controller's record itself (unredacted copy; never serialised
  // with the status).
  std::shared_ptr<const nlohmann::json> clientConnectionData;
};
void to_json(nlohmann::ordered_json& j, const VpnRuntimeStatus& s);

// Update records as the web interface shows them.
void to_json(nlohmann::ordered_json& j, const UpdateResult& r);
void to_json(nlohmann::ordered_json& j, const HostCapabilities& c);

// The message shape of the local page's command channel and of every
// broadcast to its pages.
struct BrowserClientResponse {
  std::string command;                            // left out when empty
  std::optional<std::int64_t> pid;                // "_pid", left out when absent
  std::int64_t connectionId = 0;                  // left out when 0
  std::shared_ptr<const nlohmann::json> message;  // left out when null
  std::string error;                              // left out when empty
};
void to_json(nlohmann::ordered_json& j, const BrowserClientResponse& r);

// The JSON texts of the login form (object keys sorted); "" when a value
// cannot be encoded.
std::string NetworkInterfacesJSON(const DeviceInfo& info);
std::string FeaturesJSON(const DeviceInfo& info);
std::string CapabilitiesJSON(const DeviceInfo& info);

}  // namespace lumora::app
