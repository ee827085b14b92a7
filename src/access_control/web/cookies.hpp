#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access_control/store/records.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

// The browser's login cookies and the CSRF double submit. The server keeps no
// cookie or CSRF state: the token is the cookie, and the check compares the
// cookie with a header of the same request. Every function works on one
// request and its response only, so any number may run at once.
namespace lumora::access_control::web {

namespace http = webserver::http;

// The cookie names used for one request.
struct authCookieProfile {
  std::string_view access;
  std::string_view refresh;
  std::string_view csrf;
  bool secure = true;  // the cookies carry the Secure attribute
};

// A page opened on the machine itself over plain HTTP keeps its login in
// cookies of their own, apart from a login made over HTTPS.
inline constexpr authCookieProfile kLocalCookieProfile{"x-local-access-token", "x-local-refresh-token",
                                                       "x-local-csrf-token", false};
inline constexpr authCookieProfile kCookieProfile{"x-access-token", "x-refresh-token", "x-csrf-token", true};

// The request header that repeats the CSRF cookie's value.
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";
// Length of a usable CSRF token: 24 random bytes in unpadded URL-safe base64.
inline constexpr std::size_t kCSRFTokenLength = 32;

// The local profile for a plain-HTTP request from a loopback peer to a
// loopback host name on the port it arrived on (IsLocalHTTPRequest), the
// other profile for every other request.
authCookieProfile cookiesForRequest(const http::Request& r);

// The modern access cookie (expires with the access token) and then the
// refresh cookie (expires with the session when it is a remember-me one,
// else with the browser session); HttpOnly, SameSite Strict.
void setModernAuthCookies(http::ResponseWriter& w, const http::Request& r,
                          const store::SessionTokens& tokens);

// The legacy single-password mode's cookies: HttpOnly, SameSite Lax. The
// refresh cookie has no expiry (browser session) when `expires` is empty.
void setAccessCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                     foundation::clock::WallTime expires);
void setRefreshCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                      std::optional<foundation::clock::WallTime> expires);

// The request's usable CSRF token (its profile's cookie, at least 32
// characters), or a new one set as that cookie (not HttpOnly, so the page's
// scripts read it; SameSite Strict; no expiry). "" when no random bytes
// could be drawn; nothing is set then.
std::string ensureCSRFCookie(http::ResponseWriter& w, const http::Request& r);
// A new CSRF token set as the profile's cookie as ensureCSRFCookie sets
// it, whatever the request brought; "" when no random bytes could be
// drawn, and the brought cookie is then deleted.
std::string renewCSRFCookie(http::ResponseWriter& w, const http::Request& r);

// Deletes the CSRF cookie (empty value, Max-Age=0; SameSite Strict).
void clearCSRFCookie(http::ResponseWriter& w, const http::Request& r);
// Deletes the access and the refresh cookie (HttpOnly, SameSite Lax); both
// modes use it.
void clearAuthCookies(http::ResponseWriter& w, const http::Request& r);

// The double submit: true for exactly "/auth/login" and "/auth/refresh";
// otherwise true only when the "X-CSRF-Token" header equals the profile's
// CSRF cookie, which has at least 32 characters. The comparison takes the
// same time wherever the two differ.
bool verifyCSRF(const http::Request& r);

// True for exactly "POST", "PUT", "PATCH" and "DELETE" (case-sensitive).
bool isStateChanging(std::string_view method);

}  // namespace lumora::access_control::web
