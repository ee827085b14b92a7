#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access_control/store/login_limiter.hpp"
#include "access_control/store/records.hpp"
#include "access_control/store/store.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

// What the login and the password change share: the login limiter's view of
// one password attempt and the JSON forms of the records they answer with.
namespace lumora::access_control::web::detail {

namespace http = webserver::http;

// The host of the request's TCP peer ("ip:port", "[ip]:port"); the whole
// remote address when it does not split into host and port. No forwarding
// header is consulted: a caller cannot choose its own limiter key.
std::string ClientAddress(const http::Request& r);

// The user name as the login limiter counts it: the form the store finds
// it under, or for text that is not UTF-8 (which never signs in) the name
// trimmed and lower-cased, so that its failures are counted too.
std::string LimiterName(std::string_view username);

// One password attempt under the login limiter. The key is the client
// address, ":" and the LimiterName, so every spelling that reaches one
// account from one address counts against one entry; the client address
// groups the keys for the limiter's bounds. The account back-off counts the
// LimiterName alone, from every address. Callers refuse names whose
// LimiterName is longer than store::kMaxUsernameBytes before making one.
class LimitedAttempt {
 public:
  // Counted by the store's limiter, or by `limiter` (the legacy login's,
  // which has no store).
  LimitedAttempt(store::Store& st, foundation::clock::Clock& clock, const http::Request& r,
                 std::string_view username)
      : LimitedAttempt(st.loginLimiter(), clock, r, username) {}
  LimitedAttempt(store::LoginLimiter& limiter, foundation::clock::Clock& clock, const http::Request& r,
                 std::string_view username);

  const std::string& key() const { return key_; }
  // Asks the limiter now (the key's block and the account's delay); true,
  // and the longer remaining time noted, when either holds.
  bool Blocked();
  // Store::Authenticate's admission test: the limiter asked again when the
  // password check starts, so that an attempt which queued for a hashing
  // slot meets a block set while it waited.
  std::function<bool()> Admission();
  // 429 "ERR_LOGIN_RATE_LIMIT" with "Retry-After" the remaining block in
  // whole seconds, rounded down, at least 1.
  void WriteBlocked(http::ResponseWriter& w) const;
  void Failed();
  void Succeeded();

 private:
  store::LoginLimiter& limiter_;
  foundation::clock::Clock& clock_;
  std::string peer_;
  std::string account_;
  std::string key_;
  std::chrono::nanoseconds retry_after_{0};
};

// The session object of the replies: id, rememberMe and the four times.
nlohmann::json SessionJSON(const store::Session& s);
// The user record as the store writes it, without the password hash.
nlohmann::json UserJSON(const store::User& u);

}  // namespace lumora::access_control::web::detail
