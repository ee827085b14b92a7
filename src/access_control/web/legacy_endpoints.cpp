#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access_control/web/cookies.hpp"
#include "access_control/web/detail/login_limit.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::access_control::web {
namespace {

using foundation::clock::WallTime;
using ojson = nlohmann::ordered_json;
namespace hp = webserver::handler_pattern;

constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kErrorDuringLogin = "Error during login";
constexpr std::string_view kErrorCreatingLoginToken = "Error creating login token";
constexpr std::string_view kInvalidRefreshToken = "invalid refresh token";
constexpr std::string_view kInvalidToken = "invalid token";
constexpr std::string_view kCodeLegacyAuth = "ERR_LEGACY_AUTH";
constexpr std::string_view kMessageModernUnavailable = "Modern local access control is unavailable";

// RFC 3339 in the local zone with up to nine fraction digits (trailing
// zeros dropped) and "Z" for a zero offset.
std::string FormatLocalTime(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos > 0) {
    std::string frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

struct LoginBody {
  std::string password;
  bool rememberMe = false;
};

// The login body: an object whose "password" is a text and "rememberMe" a
// bool (names matched without regard to case; absent or null members keep
// their zero value).
Result<LoginBody> ParseLoginBody(std::string_view body) {
  auto parsed = hp::parseBody(body);
  if (!parsed) return Unexpected(parsed.error());
  LoginBody out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail("login body is not an object");
  if (const nlohmann::json* p = hp::FindMember(*parsed, "password"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) return Fail("password is not a text");
    out.password = p->get<std::string>();
  }
  if (const nlohmann::json* m = hp::FindMember(*parsed, "rememberMe"); m != nullptr && !m->is_null()) {
    if (!m->is_boolean()) return Fail("rememberMe is not a bool");
    out.rememberMe = m->get<bool>();
  }
  return out;
}

bool RequireAuth(const WebAccessControl& la) {
  return la.config().Preferences->Read(
      [](const foundation::preferences::Values& v) { return v.SettingsRequireAuth; });
}

void SetLegacyCookies(http::ResponseWriter& w, const http::Request& r, const LegacyTokens& t) {
  setAccessCookie(w, r, t.AccessToken, t.AccessExpiresAt);
  setRefreshCookie(w, r, t.RefreshToken,
                   t.RememberMe ? std::optional<WallTime>(t.SessionExpiresAt) : std::nullopt);
}

// The bodies below run only in legacy mode; anywhere else there are no
// legacy sessions and the caller is refused like a closed store.
bool NoLegacySessions(const std::shared_ptr<LegacyAuth>& legacy, http::ResponseWriter& w) {
  if (legacy) return false;
  writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
  return true;
}

}  // namespace

void WebAccessControl::legacyLogin(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    hp::writeJSONResult(w, ojson{{"settingsRequireAuth", RequireAuth(*this)}});
    return;
  }
  if (NoLegacySessions(legacy_, w)) return;
  auto body = ParseLoginBody(r.body);
  if (!body) {
    foundation::logger::Info(kErrorParsingData);
    foundation::logger::Error(body.error());
    http::Error(w, kErrorParsingData, 500);
    return;
  }
  const auto [required, stored] = config_.Preferences->Read([](const foundation::preferences::Values& v) {
    return std::pair<bool, std::string>(v.SettingsRequireAuth, v.SettingsPassword);
  });
  // The single password is the built-in administrator's: its guesses are
  // limited per address and backed off for the account as the modern
  // login's are.
  detail::LimitedAttempt attempt(legacyLimits_, clock(), r, store::kAdminUsername);
  if (required && attempt.Blocked()) {
    attempt.WriteBlocked(w);
    return;
  }
  // A required password that was never set admits nobody: the plain-text
  // comparison of older settings would otherwise take "" for a match.
  if (required && (foundation::text::TrimSpace(stored).empty() ||
                   !foundation::crypto::CheckPasswordHash(body->password, stored))) {
    attempt.Failed();
    foundation::logger::Info(kErrorDuringLogin);
    http::Error(w, kErrorDuringLogin, 401);
    return;
  }
  if (required) attempt.Succeeded();
  auto tokens = legacy_->issueLogin(body->rememberMe);
  if (!tokens) {
    foundation::logger::Info(kErrorCreatingLoginToken);
    foundation::logger::Error(tokens.error());
    http::Error(w, kErrorCreatingLoginToken, 500);
    return;
  }
  const WallTime now = clock().WallNow();
  SetLegacyCookies(w, r, *tokens);
  hp::writeJSONResult(w, ojson{{"token", tokens->AccessToken},
                               {"created", FormatLocalTime(now)},
                               {"expiring", FormatLocalTime(tokens->AccessExpiresAt)},
                               {"rememberMe", tokens->RememberMe}});
}

void WebAccessControl::legacyRefresh(http::ResponseWriter& w, http::Request& r) {
  if (NoLegacySessions(legacy_, w)) return;
  if (!RequireAuth(*this)) {
    w.WriteHeader(200);
    return;
  }
  auto tokens = legacy_->refreshFromRequest(r);
  if (!tokens) {
    // Every cause gets the same answer, so a caller learns nothing about
    // which check failed.
    clearAuthCookies(w, r);
    http::Error(w, kInvalidRefreshToken, 401);
    return;
  }
  SetLegacyCookies(w, r, *tokens);
  hp::writeJSONResult(
      w, ojson{{"expiring", FormatLocalTime(tokens->AccessExpiresAt)}, {"rememberMe", tokens->RememberMe}});
}

void WebAccessControl::legacyActivity(http::ResponseWriter& w, http::Request& r) {
  if (NoLegacySessions(legacy_, w)) return;
  if (!hp::verifyMiddleware(*gate_, w, r)) return;
  if (const authToken* token = LegacyAuth::getAuthContext(r); token != nullptr && !token->RememberMe) {
    legacy_->touchSession(token->Sid);
  }
  w.WriteHeader(200);
}

void WebAccessControl::legacyLogout(http::ResponseWriter& w, http::Request& r) {
  if (NoLegacySessions(legacy_, w)) return;
  if (!hp::verifyMiddleware(*gate_, w, r)) return;
  if (const authToken* token = LegacyAuth::getAuthContext(r); token != nullptr && RequireAuth(*this)) {
    legacy_->revokeSession(token->Sid);
  }
  clearAuthCookies(w, r);
  w.WriteHeader(200);
}

void WebAccessControl::legacyLogoutAll(http::ResponseWriter& w, http::Request& r) {
  if (NoLegacySessions(legacy_, w)) return;
  if (!hp::verifyMiddleware(*gate_, w, r)) return;
  if (RequireAuth(*this)) {
    legacy_->revokeAllSessions();
    clearAuthCookies(w, r);
  }
  w.WriteHeader(200);
}

void WebAccessControl::legacyVerify(http::ResponseWriter& w, http::Request& r) {
  if (NoLegacySessions(legacy_, w)) return;
  if (!hp::verifyMiddleware(*gate_, w, r)) return;
  if (!RequireAuth(*this)) {
    w.WriteHeader(200);
    return;
  }
  const authToken* token = LegacyAuth::getAuthContext(r);
  if (token == nullptr) {
    w.WriteHeader(401);
    return;
  }
  auto verified = legacy_->verifyAccessToken(token->Token);
  if (!verified) {
    http::Error(w, kInvalidToken, 401);
    return;
  }
  writeJSON(w, 200,
            ojson{{"token", verified->token.Token},
                  {"created", FormatLocalTime(verified->created)},
                  {"expiring", FormatLocalTime(verified->expiring)},
                  {"rememberMe", verified->token.RememberMe}});
}

void WebAccessControl::legacyChangePassword(http::ResponseWriter& w, http::Request& /*r*/) {
  writeAccessError(w, 501, kCodeLegacyAuth, kMessageModernUnavailable);
}

}  // namespace lumora::access_control::web
