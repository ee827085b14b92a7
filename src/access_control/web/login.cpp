#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/codec.hpp"
#include "access_control/web/cookies.hpp"
#include "access_control/web/detail/login_limit.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::access_control::web {

namespace detail {
namespace {

constexpr std::string_view kCodeLoginRateLimit = "ERR_LOGIN_RATE_LIMIT";
constexpr std::string_view kMessageLoginRateLimit = "Too many login attempts";

}  // namespace

std::string ClientAddress(const http::Request& r) {
  const std::string_view remote = r.remote_addr;
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find("]:");
    if (close != std::string_view::npos && remote.find(']') == close) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  const auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

std::string LimiterName(std::string_view username) {
  auto normal = store::NormalizeUsername(username);
  return normal ? std::move(*normal) : foundation::text::ToLower(foundation::text::TrimSpace(username));
}

LimitedAttempt::LimitedAttempt(store::LoginLimiter& limiter, foundation::clock::Clock& clock,
                               const http::Request& r, std::string_view username)
    : limiter_(limiter), clock_(clock), peer_(ClientAddress(r)), account_(LimiterName(username)) {
  key_ = peer_ + ":" + account_;
}

bool LimitedAttempt::Blocked() {
  const auto now = clock_.Now();
  const store::LoginLimitCheck key = limiter_.CheckLoginLimit(key_, now);
  const store::LoginLimitCheck account = limiter_.CheckAccountDelay(account_, now);
  if (!key.blocked && !account.blocked) return false;
  retry_after_ = std::max(key.blocked ? key.retryAfter : std::chrono::nanoseconds::zero(),
                          account.blocked ? account.retryAfter : std::chrono::nanoseconds::zero());
  return true;
}

std::function<bool()> LimitedAttempt::Admission() {
  return [this] { return !Blocked(); };
}

void LimitedAttempt::WriteBlocked(http::ResponseWriter& w) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_after_).count();
  w.Header().Set("Retry-After", std::to_string(std::max<std::int64_t>(seconds, 1)));
  writeAccessError(w, 429, kCodeLoginRateLimit, kMessageLoginRateLimit);
}

void LimitedAttempt::Failed() {
  const auto now = clock_.Now();
  limiter_.RecordLoginFailure(peer_, key_, now);
  limiter_.RecordAccountFailure(account_, now);
}

void LimitedAttempt::Succeeded() {
  limiter_.ResetLoginLimit(key_);
  limiter_.ResetAccountDelay(account_);
}

nlohmann::json SessionJSON(const store::Session& s) {
  using store::detail::FormatTime;
  return {
      {"id", s.ID},
      {"rememberMe", s.RememberMe},
      {"createdAt", FormatTime(s.CreatedAt)},
      {"accessExpiresAt", FormatTime(s.AccessExpiresAt)},
      {"expiresAt", FormatTime(s.ExpiresAt)},
      {"lastUsedAt", FormatTime(s.LastUsedAt)},
  };
}

nlohmann::json UserJSON(const store::User& u) {
  store::User shown = u;
  shown.PasswordHash.clear();
  // The stored form is the one the store writes itself; only the hash
  // member is dropped (it is empty in every User the store hands out).
  nlohmann::json j = nlohmann::json::parse(store::detail::EncodeUserRecord(shown), nullptr, false);
  if (!j.is_object()) return nlohmann::json::object();  // the encoder writes objects only
  j.erase("passwordHash");
  return j;
}

}  // namespace detail

namespace {

using detail::SessionJSON;
using detail::UserJSON;
using foundation::text::TrimSpace;
namespace hp = webserver::handler_pattern;

constexpr std::string_view kCodeInvalidRequest = "ERR_INVALID_REQUEST";
constexpr std::string_view kMessageInvalidLoginRequest = "Invalid login request";
constexpr std::string_view kCodeInvalidCredentials = "ERR_INVALID_CREDENTIALS";
constexpr std::string_view kMessageInvalidCredentials = "Invalid username or password";
constexpr std::string_view kCodePasswordChangeLocalOnly = "ERR_PASSWORD_CHANGE_LOCAL_ONLY";
constexpr std::string_view kMessagePasswordChangeLocalOnly =
    "Replace the default password locally or use device-owner recovery in the lumora";
constexpr std::string_view kCodeSessionCreate = "ERR_SESSION_CREATE";
constexpr std::string_view kMessageSessionCreate = "Unable to create session";
constexpr std::string_view kMessageRefreshMissing = "Refresh token is missing";
constexpr std::string_view kMessageSessionExpired = "Session expired";
constexpr std::string_view kCodeLegacyAuth = "ERR_LEGACY_AUTH";
constexpr std::string_view kMessageModernUnavailable = "Modern local access control is unavailable";
constexpr std::string_view kCodeAccessControl = "ERR_ACCESS_CONTROL";
constexpr std::string_view kMessageRevokeSession = "Unable to revoke session";
constexpr std::string_view kMessageRevokeSessions = "Unable to revoke sessions";

constexpr std::string_view kActionLogin = "auth.login";
constexpr std::string_view kReasonInvalidCredentials = "invalid credentials";

// The login body: unknown members ignored, absent or null ones left at
// their zero value, names matched as every request body's are.
struct LoginBody {
  std::string username;
  std::string password;
  bool rememberMe = false;
};

bool ReadString(const nlohmann::json& body, std::string_view name, std::string& out) {
  const nlohmann::json* m = hp::FindMember(body, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool ReadBool(const nlohmann::json& body, std::string_view name, bool& out) {
  const nlohmann::json* m = hp::FindMember(body, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

std::optional<LoginBody> ReadLoginBody(std::string_view text) {
  auto parsed = hp::parseBody(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LoginBody body;
  if (!ReadString(*parsed, "username", body.username) || !ReadString(*parsed, "password", body.password) ||
      !ReadBool(*parsed, "rememberMe", body.rememberMe)) {
    return std::nullopt;
  }
  return body;
}

nlohmann::json PermissionsJSON(const std::map<std::string, bool>& permissions) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [code, held] : permissions) j[code] = held;
  return j;
}

// The principal of the request, null when none verifies.
std::shared_ptr<const accessPrincipal> PrincipalOf(const Access& access, const http::Request& r) {
  auto found = access.authenticatePrincipal(r);
  return found ? *found : nullptr;
}

}  // namespace

std::map<std::string, bool> WebAccessControl::effectivePermissions(const accessPrincipal* principal) const {
  const store::User* user = principal != nullptr && !principal->Guest ? principal->User.get() : nullptr;
  std::map<std::string, bool> out;
  for (const store::CapabilityDefinition& row : store::CapabilityDefinitions) {
    out[std::string(row.Code)] = store() && store()->Allowed(user, row.Code);
  }
  return out;
}

void WebAccessControl::modernLogin(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<store::Store>& st = store();
  if (!st) {
    writeAccessError(w, 501, kCodeLegacyAuth, kMessageModernUnavailable);
    return;
  }
  auto body = ReadLoginBody(r.body);
  if (!body) {
    writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidLoginRequest);
    return;
  }
  auto normal = store::NormalizeUsername(body->username);
  if (TrimSpace(body->username).empty() || (normal && normal->empty())) {
    body->username = std::string(store::kAdminUsername);
  }
  // No account has a longer name: refused before the limiter, which keys
  // on the name, and before the audit log, which would keep it.
  if (detail::LimiterName(body->username).size() > store::kMaxUsernameBytes) {
    writeAccessError(w, 401, kCodeInvalidCredentials, kMessageInvalidCredentials);
    return;
  }

  detail::LimitedAttempt attempt(*st, clock(), r, body->username);
  if (attempt.Blocked()) {
    attempt.WriteBlocked(w);
    return;
  }
  auto user = st->Authenticate(body->username, body->password, attempt.Admission());
  if (!user && user.error() == store::ErrLoginRefused) {
    // Blocked while this attempt waited for a hashing slot: answered like
    // any blocked attempt, the password unchecked.
    attempt.WriteBlocked(w);
    return;
  }
  if (!user) {
    attempt.Failed();
    access_.auditRequest(r, nullptr, kActionLogin, body->username, kResultDenied, kReasonInvalidCredentials);
    writeAccessError(w, 401, kCodeInvalidCredentials, kMessageInvalidCredentials);
    return;
  }
  attempt.Succeeded();

  if (user->MustChangePassword && !localCredentialSetup(r)) {
    writeAccessError(w, 403, kCodePasswordChangeLocalOnly, kMessagePasswordChangeLocalOnly);
    return;
  }
  auto tokens = st->CreateSession(user->ID, body->rememberMe, clock().WallNow());
  if (!tokens) {
    writeAccessError(w, 500, kCodeSessionCreate, kMessageSessionCreate);
    return;
  }
  setModernAuthCookies(w, r, *tokens);
  // Never the token the browser brought: one planted before the login must
  // not carry over into the session.
  const std::string csrf = renewCSRFCookie(w, r);

  accessPrincipal principal;
  principal.User = std::make_shared<const store::User>(*user);
  principal.Session = std::make_shared<const store::Session>(tokens->Session);
  access_.auditRequest(r, &principal, kActionLogin, user->ID, kResultSuccess, "");

  writeJSON(w, 200,
            nlohmann::json{
                {"csrfToken", csrf},
                {"expiring", store::detail::FormatTime(tokens->Session.AccessExpiresAt)},
                {"permissions", PermissionsJSON(effectivePermissions(&principal))},
                {"rememberMe", body->rememberMe},
                {"session", SessionJSON(tokens->Session)},
                {"user", UserJSON(*user)},
            });
}

void WebAccessControl::modernRefresh(http::ResponseWriter& w, http::Request& r) {
  const std::string token = r.Cookie(cookiesForRequest(r).refresh);
  if (token.empty()) {
    clearAuthCookies(w, r);
    writeAccessError(w, 401, kCodeUnauthorized, kMessageRefreshMissing);
    return;
  }
  auto refreshed =
      store() ? store()->Refresh(token, clock().WallNow())
              : Result<std::pair<store::SessionTokens, store::User>>(Unexpected(store::ErrSessionExpired));
  if (!refreshed) {
    clearAuthCookies(w, r);
    writeAccessError(w, 401, kCodeUnauthorized, kMessageSessionExpired);
    return;
  }
  const auto& [tokens, user] = *refreshed;
  setModernAuthCookies(w, r, tokens);
  const std::string csrf = ensureCSRFCookie(w, r);
  accessPrincipal principal;
  principal.User = std::make_shared<const store::User>(user);
  principal.Session = std::make_shared<const store::Session>(tokens.Session);
  writeJSON(w, 200,
            nlohmann::json{
                {"csrfToken", csrf},
                {"expiring", store::detail::FormatTime(tokens.Session.AccessExpiresAt)},
                {"permissions", PermissionsJSON(effectivePermissions(&principal))},
                {"rememberMe", tokens.Session.RememberMe},
                {"session", SessionJSON(tokens.Session)},
                {"user", UserJSON(user)},
            });
}

void WebAccessControl::modernActivity(http::ResponseWriter& w, http::Request& r) {
  const auto principal = PrincipalOf(access_, r);
  if (!principal || !principal->Session || !store()) {
    writeAccessError(w, 401, kCodeUnauthorized, kMessageAuthenticationRequired);
    return;
  }
  // A remember-me session has no idle limit, so there is nothing to move.
  if (!principal->Session->RememberMe) {
    (void)store()->TouchSession(principal->Session->ID, clock().WallNow());
  }
  w.WriteHeader(204);
}

void WebAccessControl::modernLogout(http::ResponseWriter& w, http::Request& r, bool all) {
  const auto principal = PrincipalOf(access_, r);
  Status revoked = Ok();
  if (principal && principal->Session && store()) {
    if (all && principal->User) {
      revoked = store()->RevokeUserSessions(principal->User->ID);
    } else {
      revoked = store()->RevokeSession(principal->Session->ID);
    }
  }
  // The browser forgets its login whatever the store managed to do.
  clearAuthCookies(w, r);
  clearCSRFCookie(w, r);
  if (!revoked) {
    // A session that is still valid must not be reported as ended.
    foundation::logger::Info("Unable to revoke login session");
    foundation::logger::Error(revoked.error());
    writeAccessError(w, 500, kCodeAccessControl, all ? kMessageRevokeSessions : kMessageRevokeSession);
    return;
  }
  w.WriteHeader(204);
}

void WebAccessControl::modernVerify(http::ResponseWriter& w, http::Request& r) {
  const auto principal = PrincipalOf(access_, r);
  if (!principal || !principal->User || !principal->Session) {
    writeAccessError(w, 401, kCodeUnauthorized, kMessageAuthenticationRequired);
    return;
  }
  writeJSON(w, 200,
            nlohmann::json{
                {"expiring", store::detail::FormatTime(principal->Session->AccessExpiresAt)},
                {"permissions", PermissionsJSON(effectivePermissions(principal.get()))},
                {"rememberMe", principal->Session->RememberMe},
                {"session", SessionJSON(*principal->Session)},
                {"user", UserJSON(*principal->User)},
            });
}

void WebAccessControl::MeHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  // Set before the gate, so that its own answers are not cached either.
  w.Header().Set("Cache-Control", "no-store");
  if (!hp::manageHandler("/auth/me", w, r, {"GET"})) return;
  if (!store()) {
    writeAccessError(w, 501, kCodeLegacyAuth, kMessageModernUnavailable);
    return;
  }
  const auto principal = PrincipalOf(access_, r);
  const bool authenticated = principal && principal->User;
  const bool refreshAvailable = !authenticated && !r.Cookie(cookiesForRequest(r).refresh).empty();
  nlohmann::json reply{
      {"authenticated", authenticated},
      {"csrfToken", ensureCSRFCookie(w, r)},
      {"permissions", PermissionsJSON(effectivePermissions(principal.get()))},
      {"refreshAvailable", refreshAvailable},
  };
  if (authenticated) {
    reply["user"] = UserJSON(*principal->User);
    reply["session"] = principal->Session ? SessionJSON(*principal->Session) : nlohmann::json(nullptr);
  }
  writeJSON(w, 200, reply);
}

}  // namespace lumora::access_control::web
