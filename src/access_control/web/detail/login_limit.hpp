#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// One password attempt under the login limiter. The key is the client
// address, ":" and the user name in the form the store finds it under, so
// every spelling that reaches one account from one address counts against
// one entry.
class LimitedAttempt {
 public:
  LimitedAttempt(store::Store& st, foundation::clock::Clock& clock, const http::Request& r,
                 std::string_view username);

  const std::string& key() const { return key_; }
  // Asks the limiter now; true (and the remaining time noted) when blocked.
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
  store::Store& store_;
  foundation::clock::Clock& clock_;
  std::string key_;
  std::chrono::nanoseconds retry_after_{0};
};

// The session object of the replies: id, rememberMe and the four times.
nlohmann::json SessionJSON(const store::Session& s);
// The user record as the store writes it, without the password hash.
nlohmann::json UserJSON(const store::User& u);

}  // namespace lumora::access_control::web::detail
