#pragma once

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

namespace lumora::webserver::handler_pattern {

// Texts of verifyMiddleware's replies and errors.
inline constexpr std::string_view kCodeUnauthorized = "ERR_UNAUTHORIZED";
inline constexpr std::string_view kMessageAuthenticationRequired = "Authentication required";
inline constexpr std::string_view kCodeAccessControlUnavailable = "ERR_ACCESS_CONTROL_UNAVAILABLE";
inline constexpr std::string_view kMessageAccessControlUnavailable = "Local access control is unavailable";
inline constexpr std::string_view kErrAccessControlUnavailable = "local access control unavailable";
inline constexpr std::string_view kNoTokenProvided = "No token provided";
inline constexpr std::string_view kErrTokenNotProvided = "token not provided";
inline constexpr std::string_view kFailedToAuthenticateToken = "Failed to authenticate token";
inline constexpr std::string_view kSessionRevokedOrExpired = "Session revoked or expired";
inline constexpr std::string_view kErrSessionRevokedOrExpired = "session revoked or expired";
// The request header that may carry an access token.
inline constexpr std::string_view kAccessTokenHeader = "x-access-token";

// What the handlers' authentication step needs of the access-control layer;
// that layer implements it over its store and the legacy single-password
// sessions. The state is read at each call, so a change takes effect on the
// next request.
class AccessGate {
 public:
  enum class Mode {
    kActive,        // the access-control store is open
    kFailedClosed,  // the store exists but cannot be used
    kLegacy,        // no store: the settings password guards the API
  };

  // The identity of one request; only the access-control layer looks inside.
  using Principal = std::any;

  // A verified legacy access token.
  struct LegacyToken {
    std::string sessionID;
    std::any data;  // handed back to setAuthContext
  };
  // A legacy login session.
  struct LegacySession {
    bool Revoked = false;
    std::chrono::system_clock::time_point ExpiresAt;
  };

  virtual ~AccessGate() = default;

  virtual Mode mode() const = 0;

  // Access control active.
  // The principal an authorisation wrapper already put into the context.
  virtual std::optional<Principal> contextPrincipal(const http::Request& r) const = 0;
  // The access token of the request's cookie profile, else the
  // "x-access-token" header, verified by the store. No token is an error.
  virtual Result<Principal> authenticatePrincipal(const http::Request& r) = 0;
  // False after replying (403) when the principal's user must change the
  // password and the request is not one of the calls allowed to it.
  virtual bool permitRestrictedIdentity(http::ResponseWriter& w, const http::Request& r,
                                        const Principal& principal) = 0;
  virtual void setContextPrincipal(http::Request& r, Principal principal) = 0;
  // The store's errors returned to the handler.
  virtual Error ErrSessionExpired() const = 0;
  virtual Error ErrPermissionDenied() const = 0;

  // Legacy mode.
  // The preference SETTINGS_REQUIRE_AUTH.
  virtual bool settingsRequireAuth() const = 0;
  // The name of the access-token cookie of the request's cookie profile.
  virtual std::string accessCookieName(const http::Request& r) const = 0;
  virtual Result<LegacyToken> verifyAccessToken(std::string_view token) = 0;
  virtual std::optional<LegacySession> getSession(std::string_view id) = 0;
  // Puts the legacy identity into the request's context.
  virtual void setAuthContext(http::Request& r, const LegacyToken& token) = 0;
  // The clock the sessions' expiry is compared with (its calendar time).
  virtual foundation::clock::Clock& sessionClock() const = 0;
};

// Authenticates the caller of a handler. On failure the reply has been
// written and the handler returns at once.
//   active: the context's principal, else one authenticated from the request
//     (none: 401 JSON error body ERR_UNAUTHORIZED), through the
//     restricted-identity gate; a newly found principal is put into the
//     request's context;
//   failed closed: 503 JSON error body ERR_ACCESS_CONTROL_UNAVAILABLE;
//   legacy: open when SETTINGS_REQUIRE_AUTH is off, else a token from the
//     access cookie or the "x-access-token" header that verifies and whose
//     session is neither revoked nor expired (plain-text 401 otherwise).
Status verifyMiddleware(AccessGate& gate, http::ResponseWriter& w, http::Request& r);

}  // namespace lumora::webserver::handler_pattern
