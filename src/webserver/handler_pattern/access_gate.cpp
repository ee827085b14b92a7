#include "webserver/handler_pattern/access_gate.hpp"

#include <utility>

#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::webserver::handler_pattern {
namespace {

Status VerifyActive(AccessGate& gate, http::ResponseWriter& w, http::Request& r) {
  if (std::optional<AccessGate::Principal> principal = gate.contextPrincipal(r)) {
    if (!gate.permitRestrictedIdentity(w, r, *principal)) return gate.ErrPermissionDenied();
    return Ok();
  }
  Result<AccessGate::Principal> principal = gate.authenticatePrincipal(r);
  if (!principal || !principal->has_value()) {
    writeAccessError(w, 401, kCodeUnauthorized, kMessageAuthenticationRequired);
    return gate.ErrSessionExpired();
  }
  if (!gate.permitRestrictedIdentity(w, r, *principal)) return gate.ErrPermissionDenied();
  gate.setContextPrincipal(r, std::move(*principal));
  return Ok();
}

Status VerifyLegacy(AccessGate& gate, http::ResponseWriter& w, http::Request& r) {
  if (!gate.settingsRequireAuth()) return Ok();
  std::string token = r.Cookie(gate.accessCookieName(r));
  if (token.empty()) token = r.headers.Get(kAccessTokenHeader);
  if (token.empty()) {
    http::Error(w, kNoTokenProvided, 401);
    return Fail(std::string(kErrTokenNotProvided));
  }
  Result<AccessGate::LegacyToken> verified = gate.verifyAccessToken(token);
  if (!verified) {
    http::Error(w, kFailedToAuthenticateToken, 401);
    return std::move(verified).error();
  }
  const std::optional<AccessGate::LegacySession> session = gate.getSession(verified->sessionID);
  if (!session || session->Revoked || gate.sessionClock().WallNow() > session->ExpiresAt) {
    http::Error(w, kSessionRevokedOrExpired, 401);
    return Fail(std::string(kErrSessionRevokedOrExpired));
  }
  gate.setAuthContext(r, *verified);
  return Ok();
}

}  // namespace

Status verifyMiddleware(AccessGate& gate, http::ResponseWriter& w, http::Request& r) {
  switch (gate.mode()) {
    case AccessGate::Mode::kActive:
      return VerifyActive(gate, w, r);
    case AccessGate::Mode::kFailedClosed:
      writeAccessError(w, 503, kCodeAccessControlUnavailable, kMessageAccessControlUnavailable);
      return Fail(std::string(kErrAccessControlUnavailable));
    case AccessGate::Mode::kLegacy:
      return VerifyLegacy(gate, w, r);
  }
  // An unknown mode is refused like a closed store.
  writeAccessError(w, 503, kCodeAccessControlUnavailable, kMessageAccessControlUnavailable);
  return Fail(std::string(kErrAccessControlUnavailable));
}

}  // namespace lumora::webserver::handler_pattern
