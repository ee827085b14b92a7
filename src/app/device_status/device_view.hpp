#pragma once

// What "/device" and "/device-details" share: the device section of their
// replies, who may see the device's secrets, and the handlers' first steps.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/endpoint/endpoint.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::device_status {

// Capability codes the two endpoints test.
inline constexpr std::string_view kRuntimeStatusView = "runtime.status.view";
inline constexpr std::string_view kDeviceManage = "device.manage";
inline constexpr std::string_view kConnectionResourcesManage = "connection-resources.manage";

// What the cloud service keeps about the device. "/device" sends it empty;
// "/device-details" fills it from the cloud's reply.
struct DeviceData {
  std::string typeCode;
  std::string firstAccess;
  std::string lastAccess;
  std::string version;
  std::string lastIpv4;
  std::string registrationTime;
  std::int64_t vpnConnectionTime = 0;
  std::int64_t webrtcConnectionTime = 0;
  std::string firstVpnConnection;
  std::string firstVpnDisconnection;
  std::string firstWebrtcConnection;
  std::string firstWebrtcDisconnection;
  std::string lastVpnConnection;
  std::string lastVpnDisconnection;
  std::string lastWebrtcConnection;
  std::string lastWebrtcDisconnection;
  std::int64_t vpnConnectionsAmount = 0;
  std::int64_t webrtcConnectionsAmount = 0;
  std::string lastGeo;
  std::string systemInfo;
  std::string networkInterfaces;
};

// Reads the cloud's record: a missing or null member leaves its field as it
// is, a member of another type throws nlohmann::json::exception.
void from_json(const nlohmann::json& j, DeviceData& d);

// The device section: "id", "password" (only when given and not empty),
// "logged", then the members of `data` in their order.
nlohmann::ordered_json DeviceStructJSON(std::int32_t id, const std::optional<std::string>& password,
                                        bool logged, const DeviceData& data);

// Whether the device password and the gateway credentials may be sent to a
// caller the capability test admits. With the access-control store the
// capabilities decide alone. In the legacy mode every test passes, so the
// secrets go only to callers behind the settings password: never while the
// API is open (SETTINGS_REQUIRE_AUTH off, or no password set).
bool SecretsShown(endpoint::Access& access, const foundation::preferences::Values& preferences);

// The first steps of the device endpoints: the CORS headers, the path and
// method gate and verifyMiddleware. False when one of them has answered
// (also 503 when this build has no access control).
bool OpenEndpoint(endpoint::Access* access, std::string_view path,
                  std::initializer_list<std::string_view> methods, webserver::http::ResponseWriter& w,
                  webserver::http::Request& r);

}  // namespace lumora::app::device_status
