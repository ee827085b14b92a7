#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace lumora::tunnel::webrtc_stack {
class DataChannel;
}  // namespace lumora::tunnel::webrtc_stack

// The recovery channel of a "local-admin-recovery" session: the browser
// sends one request {requestId, newPassword} on "local-admin-recovery-v1"
// and the device answers once, on the channel the request came in on.
namespace lumora::app::local_admin_recovery {

inline constexpr std::string_view kCodeOk = "OK";
inline constexpr std::string_view kCodeInvalidRequest = "ERR_INVALID_REQUEST";
inline constexpr std::string_view kCodePasswordPolicy = "ERR_PASSWORD_POLICY";
inline constexpr std::string_view kLogResponseFailed = "local admin recovery response failed";

// Sets the local administrator's password; an error means the password was
// refused.
using ResetHook = std::function<Status(const std::string& newPassword)>;

// The one answer to a recovery request. `requestId` is left out of the JSON
// when empty.
struct Response {
  std::string requestId;
  bool ok = false;
  std::string code;
};

// {"requestId":"...","ok":true,"code":"OK"}
std::string EncodeResponse(const Response& response);

// Decides the answer to one request: a malformed request, a blank
// `requestId` or no hook give ERR_INVALID_REQUEST; otherwise the hook gets
// `newPassword` as received, and its refusal (whatever the error) gives
// ERR_PASSWORD_POLICY. The hook's error text never reaches the answer.
Response processLocalAdminRecoveryRequest(std::string_view payload, const ResetHook& reset);

// Sends the answer as one text message; a failed send is logged.
void sendLocalAdminRecoveryResponse(tunnel::webrtc_stack::DataChannel& channel, const Response& response);

// Fills the tunnel's recovery slot. The handler answers the first message
// on any recovery channel of its tunnel and ignores every later one.
void InstallLocalAdminRecovery(tunnel::tunnel_connection::Features& features);

}  // namespace lumora::app::local_admin_recovery
