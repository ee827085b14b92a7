#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access_control/password/password.hpp"
#include "access_control/web/cookies.hpp"
#include "access_control/web/detail/login_limit.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::access_control::web {

namespace {

namespace hp = webserver::handler_pattern;

// The codes that a failure of setLocalUserPassword carries, so that its
// answer is chosen right even after the error has been wrapped.
constexpr std::string_view kCodePasswordShadowSync = "ERR_PASSWORD_SHADOW_SYNC";
constexpr std::string_view kCodePasswordPolicy = "ERR_PASSWORD_POLICY";

constexpr std::string_view kMessagePasswordShadowSync =
    "Password changed; sign in again with the new password and check legacy configuration synchronization";
constexpr std::string_view kMessagePasswordPolicy =
    "Password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol";
constexpr std::string_view kCodeAccessControl = "ERR_ACCESS_CONTROL";
constexpr std::string_view kMessageChangeFailed = "Unable to change password";
constexpr std::string_view kCodeInvalidRequest = "ERR_INVALID_REQUEST";
constexpr std::string_view kMessageInvalidPasswordRequest = "Invalid password request";
constexpr std::string_view kCodeInvalidCredentials = "ERR_INVALID_CREDENTIALS";
constexpr std::string_view kMessageCurrentPasswordInvalid = "Current password is invalid";

constexpr std::string_view kActionPasswordChange = "auth.password.change";
constexpr std::string_view kActionShadowSync = "password.shadow.sync";
constexpr std::string_view kResourceLocalAccount = "local-account";
constexpr std::string_view kResultFailure = "failure";

constexpr std::string_view kActionRecovery = "admin.password.recovery";
constexpr std::string_view kResourceAdmin = "admin";
constexpr std::string_view kReasonResetFailed = "password reset failed";
constexpr std::string_view kOriginDeviceOwner = "lumora-device-owner";

const Error kNoStore{"local access control is unavailable"};

struct PasswordBody {
  std::string currentPassword;
  std::string newPassword;
};

// Unknown members ignored, absent or null ones empty, names matched as
// every request body's are; any other type refuses the body.
std::optional<PasswordBody> ReadPasswordBody(std::string_view text) {
  auto parsed = hp::parseBody(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PasswordBody body;
  for (auto [name, out] :
       {std::pair{"currentPassword", &body.currentPassword}, std::pair{"newPassword", &body.newPassword}}) {
    const nlohmann::json* m = hp::FindMember(*parsed, name);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *out = m->get<std::string>();
  }
  return body;
}

}  // namespace

const Error ErrPasswordShadowSync{"password changed but legacy configuration synchronization failed",
                                  std::string(kCodePasswordShadowSync)};

void WebAccessControl::changePassword(http::ResponseWriter& w, http::Request& r) {
  auto found = access_.authenticatePrincipal(r);
  const std::shared_ptr<const accessPrincipal> principal = found ? *found : nullptr;
  const std::shared_ptr<store::Store>& st = store();
  if (!principal || !principal->User || !st) {
    writeAccessError(w, 401, kCodeUnauthorized, kMessageAuthenticationRequired);
    return;
  }
  // Kept in the request: once the new password is set the session cookie no
  // longer verifies, and the failure audit still names the caller.
  Access::setContextPrincipal(r, principal);
  auto body = ReadPasswordBody(r.body);
  if (!body) {
    writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidPasswordRequest);
    return;
  }

  // The current password is a password guess like a login's: a stolen
  // session must not become an unlimited oracle for it.
  const store::User& user = *principal->User;
  detail::LimitedAttempt attempt(*st, clock(), r, user.Username);
  if (attempt.Blocked()) {
    attempt.WriteBlocked(w);
    return;
  }
  auto checked = st->Authenticate(user.Username, body->currentPassword, attempt.Admission());
  if (!checked) {
    if (checked.error() == store::ErrLoginRefused) {
      attempt.WriteBlocked(w);
    } else if (checked.error() == store::ErrInvalidCredentials) {
      attempt.Failed();
      writeAccessError(w, 401, kCodeInvalidCredentials, kMessageCurrentPasswordInvalid);
    } else {
      foundation::logger::Info("Unable to check the current password");
      foundation::logger::Error(checked.error());
      writeAccessError(w, 500, kCodeAccessControl, kMessageChangeFailed);
    }
    return;
  }
  attempt.Succeeded();

  if (Status set = setLocalUserPassword(*checked, body->newPassword); !set) {
    passwordChangeError(w, r, set.error());
    return;
  }
  access_.auditRequest(r, principal.get(), kActionPasswordChange, user.ID, kResultSuccess, "");
  // Setting the password ended every session of the user.
  clearAuthCookies(w, r);
  writeJSON(w, 200, nlohmann::json{{"changed", true}});
}

Status WebAccessControl::setLocalUserPassword(const store::User& user, std::string_view password,
                                              std::string_view keepSessionID) {
  const std::shared_ptr<store::Store>& st = store();
  if (!st) return Unexpected(kNoStore);
  // The rule is tested here as well as in the store so that its refusal is
  // told apart from a store failure by code, not by text.
  if (Status rule = password::ValidatePassword(password); !rule) {
    return Unexpected(std::move(rule).error().WithCode(std::string(kCodePasswordPolicy)));
  }
  LUMORA_TRY(st->SetPassword(user.ID, password, /*allowDefault=*/false, keepSessionID));
  if (!user.BuiltIn) return Ok();

  // The older single-password mode reads the same password from the
  // preferences, so the built-in administrator's new one is copied there.
  auto hash = foundation::crypto::HashPassword(password);
  if (!hash) {
    foundation::logger::Error(hash.error());
    return Unexpected(ErrPasswordShadowSync);
  }
  config_.Preferences->Update([&](foundation::preferences::Values& v) {
    v.SettingsRequireAuth = true;
    v.SettingsPassword = *hash;
  });
  Status saved = config_.SavePreferences ? config_.SavePreferences() : config_.Preferences->Save();
  if (!saved) {
    foundation::logger::Error(saved.error());
    return Unexpected(ErrPasswordShadowSync);
  }
  return Ok();
}

void WebAccessControl::passwordChangeError(http::ResponseWriter& w, const http::Request& r,
                                           const Error& err) {
  if (err.code() == kCodePasswordShadowSync) {
    clearAuthCookies(w, r);
    auto found = access_.authenticatePrincipal(r);
    access_.auditRequest(r, found ? found->get() : nullptr, kActionShadowSync, kResourceLocalAccount,
                         kResultFailure, kCodePasswordShadowSync);
    writeAccessError(w, 500, kCodePasswordShadowSync, kMessagePasswordShadowSync);
    return;
  }
  if (err.code() == kCodePasswordPolicy) {
    writeAccessError(w, 400, kCodePasswordPolicy, kMessagePasswordPolicy);
    return;
  }
  foundation::logger::Info("Unable to set a local password");
  foundation::logger::Error(err);
  writeAccessError(w, 500, kCodeAccessControl, kMessageChangeFailed);
}

Status WebAccessControl::resetLocalAdminFromLumoraOwner(std::string_view password) {
  const std::shared_ptr<store::Store>& st = store();
  if (!st) return Unexpected(store::ErrUserNotFound);
  Status result = [&]() -> Status {
    auto admin = st->UserByUsername(store::kAdminUsername);
    if (!admin) return Unexpected(std::move(admin).error());
    return setLocalUserPassword(*admin, password);
  }();

  store::AuditEvent event;
  event.Timestamp = clock().WallNow();
  event.Action = kActionRecovery;
  event.Resource = kResourceAdmin;
  event.Result = result ? kResultSuccess : kResultFailure;
  if (!result) event.Reason = kReasonResetFailed;
  event.Metadata = nlohmann::json{{"origin", kOriginDeviceOwner}};
  if (Status recorded = st->RecordAudit(std::move(event)); !recorded) {
    foundation::logger::Error(recorded.error());
  }
  return result;
}

}  // namespace lumora::access_control::web
