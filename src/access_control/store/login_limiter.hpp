#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/clock/clock.hpp"

// The failed-login limiter of the access-control store: failures counted
// per key (the login endpoint's choice, from the client address and the user
// name) in memory, and a growing block after too many in a short window.
// The table starts empty with every limiter and is never written to disk.
namespace lumora::access_control::store {

// A window starts with its first failure and lasts this long; a failure
// after it starts a new window, and a block never outlives its window.
inline constexpr std::chrono::minutes kLoginWindow{5};
// Failures of a window that block nothing.
inline constexpr int kLoginFreeFailures = 5;
// The block of the first failure beyond them; each further failure doubles
// it, at most kLoginMaxDoublings times (60, 120, 240, then 480 s).
inline constexpr std::chrono::seconds kLoginFirstBlock{60};
inline constexpr int kLoginMaxDoublings = 3;

// The answer of CheckLoginLimit.
struct LoginLimitCheck {
  // How long the key stays blocked from the clock's current reading.
  std::chrono::nanoseconds retryAfter{0};
  bool blocked = false;
};

// Safe from any thread; each call holds loginMu for its whole run, and
// nothing else takes it.
class LoginLimiter {
 public:
  // `clock` gives the current reading of CheckLoginLimit's answer; it must
  // outlive the limiter. Callers pass the same clock's Now() as `now`.
  explicit LoginLimiter(foundation::clock::Clock& clock) : clock_(clock) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Whether `key` is blocked at `now`. Changes nothing.
  LoginLimitCheck CheckLoginLimit(std::string_view key, foundation::clock::SteadyTime now);
  // Counts a failure of `key` at `now`, starting a new window when the key
  // has none or its window has ended; from the sixth failure of a window
  // the key is blocked from `now` on.
  void RecordLoginFailure(std::string_view key, foundation::clock::SteadyTime now);
  // Forgets `key`: its next failure is the first.
  void ResetLoginLimit(std::string_view key);

  // The number of keys in the table, entries whose window ended included
  // until they are swept.
  std::size_t KeyCount();

 private:
  // The state of one key.
  struct loginLimit {
    int Failures = 0;                       // failures counted in the current window
    foundation::clock::SteadyTime Window;   // start of the window: its first failure
    foundation::clock::SteadyTime Blocked;  // end of the current block; zero when not blocked in this window
  };

  static bool WindowEnded(const loginLimit& limit, foundation::clock::SteadyTime now) {
    return now - limit.Window > kLoginWindow;
  }
  // Drops the entries whose window ended, once the table has doubled since
  // the last sweep, so that a stream of distinct keys cannot grow it without
  // end. Holds loginMu.
  void SweepLocked(foundation::clock::SteadyTime now);

  foundation::clock::Clock& clock_;
  std::mutex loginMu;
  std::map<std::string, loginLimit, std::less<>> loginLimits;  // guarded by loginMu
  std::size_t sweep_at_ = kFirstSweep;                         // guarded by loginMu
  static constexpr std::size_t kFirstSweep = 1024;
};

}  // namespace lumora::access_control::store
