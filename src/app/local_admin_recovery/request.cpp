// The one request of a recovery session and its answer.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/local_admin_recovery/local_admin_recovery.hpp"
#include "foundation/json_input/json_input.hpp"

namespace lumora::app::local_admin_recovery {

namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

Response Invalid() {
  return Response{.requestId = "", .ok = false, .code = std::string(kCodeInvalidRequest)};
}

}  // namespace

std::string EncodeResponse(const Response& response) {
  nlohmann::ordered_json j;
  if (!response.requestId.empty()) j["requestId"] = response.requestId;
  j["ok"] = response.ok;
  j["code"] = response.code;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response processLocalAdminRecoveryRequest(std::string_view payload, const ResetHook& reset) {
  // Outside bytes: the bounded parser refuses deep nesting.
  const Result<nlohmann::json> parsed = foundation::json_input::Parse(payload);
  if (!parsed || !parsed->is_object()) return Invalid();
  const nlohmann::json& request = *parsed;
  std::string requestId;
  std::string newPassword;
  // Members of another kind make the request malformed; absent ones are empty.
  if (auto it = request.find("requestId"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return Invalid();
    requestId = it->get<std::string>();
  }
  if (auto it = request.find("newPassword"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return Invalid();
    newPassword = it->get<std::string>();
  }
  if (Blank(requestId) || !reset) return Invalid();
  if (Status st = reset(newPassword); !st) {
    return Response{.requestId = requestId, .ok = false, .code = std::string(kCodePasswordPolicy)};
  }
  return Response{.requestId = requestId, .ok = true, .code = std::string(kCodeOk)};
}

}  // namespace lumora::app::local_admin_recovery
