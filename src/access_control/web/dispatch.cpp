#include <initializer_list>
#include <string_view>

#include "access_control/web/web_access_control.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

// The "/auth/" endpoints: each applies the web API's CORS headers and its
// path and method gate (OPTIONS is answered there, before any mode is
// looked at), then picks the body of the mode fixed at start-up.
namespace lumora::access_control::web {
namespace {

namespace hp = webserver::handler_pattern;

bool Gate(http::ResponseWriter& w, const http::Request& r, std::string_view path,
          std::initializer_list<std::string_view> methods) {
  hp::addCorsHeader(w, r);
  return hp::manageHandler(path, w, r, methods);
}

void Unavailable(http::ResponseWriter& w) {
  writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
}

constexpr std::string_view kCodeOriginNotAllowed = "ERR_ORIGIN_NOT_ALLOWED";
constexpr std::string_view kMessageOriginNotAllowed = "Request origin not allowed";

}  // namespace

void WebAccessControl::LoginHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/login", {"GET", "POST"})) return;
  // A sign-in sets the login cookies, and it needs no CSRF token: a page of
  // another site must not be able to sign the browser in. The same Origin
  // rule as the server's WebSockets; a client without an Origin (no
  // browser) passes.
  if (r.method == "POST" && !webserver::browser_trust::webServerWebSocketOriginAllowed(r)) {
    writeAccessError(w, 403, kCodeOriginNotAllowed, kMessageOriginNotAllowed);
    return;
  }
  switch (mode()) {
    case Mode::kActive:
      // GET tells the page what it needs before it signs in.
      if (r.method == "GET") return writeAccessConfig(w, r);
      return modernLogin(w, r);
    case Mode::kFailedClosed:
      return Unavailable(w);
    case Mode::kLegacy:
      return legacyLogin(w, r);
  }
}

void WebAccessControl::RefreshHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/refresh", {"POST"})) return;
  switch (mode()) {
    case Mode::kActive:
      return modernRefresh(w, r);
    case Mode::kFailedClosed:
      return Unavailable(w);
    case Mode::kLegacy:
      return legacyRefresh(w, r);
  }
}

void WebAccessControl::ActivityHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/activity", {"POST"})) return;
  switch (mode()) {
    case Mode::kActive:
      // Any signed-in user, through the restricted-identity gate and the
      // CSRF check of the wrapper.
      return authorize("", [this](http::ResponseWriter& w2, http::Request& r2) { modernActivity(w2, r2); })(
          w, r);
    case Mode::kFailedClosed:
      (void)hp::verifyMiddleware(gate(), w, r);
      return;
    case Mode::kLegacy:
      return legacyActivity(w, r);
  }
}

void WebAccessControl::LogoutHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/logout", {"GET"})) return;
  switch (mode()) {
    case Mode::kActive:
      return modernLogout(w, r, false);
    case Mode::kFailedClosed:
      (void)hp::verifyMiddleware(gate(), w, r);
      return;
    case Mode::kLegacy:
      return legacyLogout(w, r);
  }
}

void WebAccessControl::LogoutAllHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/logout-all", {"GET"})) return;
  switch (mode()) {
    case Mode::kActive:
      return modernLogout(w, r, true);
    case Mode::kFailedClosed:
      (void)hp::verifyMiddleware(gate(), w, r);
      return;
    case Mode::kLegacy:
      return legacyLogoutAll(w, r);
  }
}

void WebAccessControl::VerifyTokenHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/verify-token", {"GET"})) return;
  switch (mode()) {
    case Mode::kActive:
      return modernVerify(w, r);
    case Mode::kFailedClosed:
      (void)hp::verifyMiddleware(gate(), w, r);
      return;
    case Mode::kLegacy:
      return legacyVerify(w, r);
  }
}

void WebAccessControl::ChangePasswordHandler(http::ResponseWriter& w, http::Request& r) {
  if (!Gate(w, r, "/auth/change-password", {"POST"})) return;
  // The legacy mode has no store account whose password could change.
  if (mode() == Mode::kLegacy) return legacyChangePassword(w, r);
  // Modern: any signed-in user; failed closed: the wrapper answers 503.
  authorize("", [this](http::ResponseWriter& w2, http::Request& r2) { changePassword(w2, r2); })(w, r);
}

}  // namespace lumora::access_control::web
