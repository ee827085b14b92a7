#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

// The older single-password mode of a process without an access-control
// store: one settings password for everybody, login sessions kept in this
// process's memory only, handed to the browser as two HS256 JSON Web
// Tokens (a short access token and a refresh token rotated at every use).
namespace lumora::access_control::web {

namespace http = webserver::http;

// A legacy login session, in memory only.
struct authSession {
  std::string Sid;             // 16 random bytes as 32 lower-case hex characters
  std::string RefreshJtiHash;  // sha256Hex of the current refresh-token id
  bool RememberMe = false;
  foundation::clock::WallTime ExpiresAt;   // absolute end
  foundation::clock::WallTime LastUsedAt;  // login, refresh or reported activity
  bool Revoked = false;
};

// The claims of a verified access token, carried in the request context
// under authContextKey.
struct authToken {
  std::string Token;
  std::string Sid;
  bool RememberMe = false;
  std::int64_t Id = 0;
};
inline constexpr std::string_view authContextKey = "access_control.web.legacy_token";

// What a login or a refresh hands out.
struct LegacyTokens {
  std::string AccessToken;
  std::string RefreshToken;
  bool RememberMe = false;
  foundation::clock::WallTime AccessExpiresAt;
  foundation::clock::WallTime SessionExpiresAt;
};

// A verified access token with its issue and expiry times.
struct VerifiedAccessToken {
  authToken token;
  foundation::clock::WallTime created;
  foundation::clock::WallTime expiring;
};

struct LegacyAuthConfig {
  // The device record's secret key at each call ("" when none).
  std::function<std::string()> DeviceSecretKey;
  // The device record's id at each call (0 before registration).
  std::function<std::int64_t()> DeviceId;
  // The issuer of the access tokens; empty: no application record, no
  // issuer check.
  std::string ApplicationName;
  std::shared_ptr<foundation::clock::Clock> Clock;  // required
};

// The token secret and the session table; every member is safe to call
// from any number of threads at once.
class LegacyAuth {
 public:
  explicit LegacyAuth(LegacyAuthConfig config);
  ~LegacyAuth();

  // The secret at construction: the device record's secret key (also put
  // into the environment variable "SECRET_KEY"), else that variable.
  static std::string initialAuthSecret(std::string_view deviceSecretKey);
  void setAuthSecret(std::string_view secret);
  Result<std::string> accessSecret();

  Result<LegacyTokens> issueLogin(bool rememberMe);
  Result<LegacyTokens> refreshFromRequest(const http::Request& r);
  Result<VerifiedAccessToken> verifyAccessToken(std::string_view token);

  std::optional<authSession> getSession(std::string_view sid) const;
  void touchSession(std::string_view sid);
  void revokeSession(std::string_view sid);
  void revokeAllSessions();

  // The legacy identity of a request that verifyMiddleware admitted.
  static void setAuthContext(http::Request& r, const authToken& token);
  static const authToken* getAuthContext(const http::Request& r);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lumora::access_control::web
