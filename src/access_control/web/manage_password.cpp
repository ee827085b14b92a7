#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access_control/web/web_access_control.hpp"
#include "foundation/logger/logger.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

// The administrator's reset of a local user's password: the old password is
// not asked for, the new one meets the same rule as a user's own change, and
// the user's sessions end with it.
namespace lumora::access_control::web {
namespace {

namespace hp = webserver::handler_pattern;

constexpr std::string_view kCodeInvalidRequest = "ERR_INVALID_REQUEST";
constexpr std::string_view kMessageInvalidPassword = "Invalid password";
constexpr std::string_view kCodeUserNotFound = "ERR_USER_NOT_FOUND";
constexpr std::string_view kMessageUserNotFound = "User not found";
constexpr std::string_view kActionPasswordReset = "user.password.reset";

// A body that is JSON but not of the endpoint's shape, logged as the web
// API's body reader logs a decoding failure.
std::nullopt_t Refused(std::string_view what) {
  foundation::logger::Info("Error parsing the body json");
  foundation::logger::Error(what);
  return std::nullopt;
}

// The "password" member of a JSON object body (names matched without
// regard to letter case; absent or null is the empty password, which the
// password rule refuses); nothing when the body is not such an object.
std::optional<std::string> ParsePassword(std::string_view text) {
  auto body = hp::parseBody(text);
  if (!body) return std::nullopt;
  if (!body->is_object()) return Refused("request body is not a JSON object");
  const nlohmann::json* password = hp::FindMember(*body, "password");
  if (password == nullptr || password->is_null()) return std::string();
  if (!password->is_string()) return Refused("invalid password body");
  return password->get<std::string>();
}

}  // namespace

void WebAccessControl::resetUserPassword(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  const std::optional<std::string> password = ParsePassword(r.body);
  if (!password) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidPassword);
  auto user = store()->User(id);
  if (!user) return writeAccessError(w, 404, kCodeUserNotFound, kMessageUserNotFound);
  if (auto set = setLocalUserPassword(*user, *password); !set) return passwordChangeError(w, r, set.error());
  auto principal = access().authenticatePrincipal(r);
  access().auditRequest(r, principal ? principal->get() : nullptr, kActionPasswordReset, id, kResultSuccess,
                        "");
  w.WriteHeader(204);
}

}  // namespace lumora::access_control::web
