#include "access_control/web/cookies.hpp"

#include <ctime>

#include "foundation/crypto/crypto.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::access_control::web {

namespace {

enum class SameSite { kLax, kStrict };

struct CookieSpec {
  std::string_view name;
  std::string_view value;
  std::optional<foundation::clock::WallTime> expires;
  bool delete_now = false;
  bool http_only = true;
  SameSite same_site = SameSite::kStrict;
  bool secure = true;
};

// Bytes a cookie value may hold unquoted; anything else (a quote, a
// semicolon, a line break) is left out so that a value can never end the
// field or add an attribute.
bool CookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

std::string HTTPDate(foundation::clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void SetCookie(http::ResponseWriter& w, const CookieSpec& c) {
  std::string field(c.name);
  field += '=';
  for (unsigned char ch : c.value) {
    if (CookieOctet(ch)) field += static_cast<char>(ch);
  }
  field += "; Path=/";
  if (c.expires) field += "; Expires=" + HTTPDate(*c.expires);
  if (c.delete_now) field += "; Max-Age=0";
  if (c.http_only) field += "; HttpOnly";
  if (c.secure) field += "; Secure";
  field += c.same_site == SameSite::kStrict ? "; SameSite=Strict" : "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(field));
}

}  // namespace

authCookieProfile cookiesForRequest(const http::Request& r) {
  return webserver::IsLocalHTTPRequest(r) ? kLocalCookieProfile : kCookieProfile;
}

void setModernAuthCookies(http::ResponseWriter& w, const http::Request& r,
                          const store::SessionTokens& tokens) {
  const authCookieProfile p = cookiesForRequest(r);
  SetCookie(w, {.name = p.access,
                .value = tokens.AccessToken,
                .expires = tokens.Session.AccessExpiresAt,
                .same_site = SameSite::kStrict,
                .secure = p.secure});
  std::optional<foundation::clock::WallTime> refresh_expiry;
  if (tokens.Session.RememberMe) refresh_expiry = tokens.Session.ExpiresAt;
  SetCookie(w, {.name = p.refresh,
                .value = tokens.RefreshToken,
                .expires = refresh_expiry,
                .same_site = SameSite::kStrict,
                .secure = p.secure});
}

void setAccessCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                     foundation::clock::WallTime expires) {
  const authCookieProfile p = cookiesForRequest(r);
  SetCookie(w, {.name = p.access,
                .value = token,
                .expires = expires,
                .same_site = SameSite::kLax,
                .secure = p.secure});
}

void setRefreshCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                      std::optional<foundation::clock::WallTime> expires) {
  const authCookieProfile p = cookiesForRequest(r);
  SetCookie(w, {.name = p.refresh,
                .value = token,
                .expires = expires,
                .same_site = SameSite::kLax,
                .secure = p.secure});
}

std::string ensureCSRFCookie(http::ResponseWriter& w, const http::Request& r) {
  const authCookieProfile p = cookiesForRequest(r);
  std::string current = r.Cookie(p.csrf);
  if (current.size() >= kCSRFTokenLength) return current;
  // 32 URL-safe characters carry exactly 24 random bytes.
  auto token = foundation::crypto::GenerateRandomStringURLSafe(kCSRFTokenLength);
  if (!token || token->size() != kCSRFTokenLength) return {};
  SetCookie(w, {.name = p.csrf,
                .value = *token,
                .http_only = false,
                .same_site = SameSite::kStrict,
                .secure = p.secure});
  return *token;
}

std::string renewCSRFCookie(http::ResponseWriter& w, const http::Request& r) {
  const authCookieProfile p = cookiesForRequest(r);
  auto token = foundation::crypto::GenerateRandomStringURLSafe(kCSRFTokenLength);
  if (!token || token->size() != kCSRFTokenLength) {
    if (r.HasCookie(p.csrf)) clearCSRFCookie(w, r);
    return {};
  }
  SetCookie(w, {.name = p.csrf,
                .value = *token,
                .http_only = false,
                .same_site = SameSite::kStrict,
                .secure = p.secure});
  return *token;
}

void clearCSRFCookie(http::ResponseWriter& w, const http::Request& r) {
  const authCookieProfile p = cookiesForRequest(r);
  SetCookie(w, {.name = p.csrf,
                .delete_now = true,
                .http_only = false,
                .same_site = SameSite::kStrict,
                .secure = p.secure});
}

void clearAuthCookies(http::ResponseWriter& w, const http::Request& r) {
  const authCookieProfile p = cookiesForRequest(r);
  for (std::string_view name : {p.access, p.refresh}) {
    SetCookie(w, {.name = name, .delete_now = true, .same_site = SameSite::kLax, .secure = p.secure});
  }
}

bool verifyCSRF(const http::Request& r) {
  if (r.path == "/auth/login" || r.path == "/auth/refresh") return true;
  const authCookieProfile p = cookiesForRequest(r);
  if (!r.HasCookie(p.csrf)) return false;
  const std::string cookie = r.Cookie(p.csrf);
  const std::string header = r.headers.Get(kCSRFHeader);
  if (header.size() != cookie.size() || cookie.size() < kCSRFTokenLength) return false;
  // Every byte is compared, so the time taken does not tell where the
  // header first differs.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < cookie.size(); ++i) {
    diff |= static_cast<unsigned char>(cookie[i]) ^ static_cast<unsigned char>(header[i]);
  }
  return diff == 0;
}

bool isStateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace lumora::access_control::web
