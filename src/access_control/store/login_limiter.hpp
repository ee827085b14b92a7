#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/clock/clock.hpp"

// The failed-login limiter of the access-control store: failures counted
// per key (the login endpoint's choice, from the client address and the user
// name) in memory, and a growing block after too many in a short window.
// Beside it, a back-off per account (the user name alone, whatever the
// address) that slows a guesser spread over many addresses without locking
// the account's owner out for long.
// The tables start empty with every limiter and are never written to disk.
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

// Bounds of the key table. Keys are grouped by the peer the caller names
// (the client address): one peer holds at most kLoginMaxKeysPerPeer keys,
// the table at most kLoginMaxKeys. A new key beyond a bound evicts an entry
// of its own peer, or, when the table is full, of the peer holding the most
// keys, so that one peer's stream of names never evicts another peer's
// record. Within a peer the oldest entry that is not blocked goes first,
// then the oldest blocked one; among peers holding equally many, one with
// an entry that is not blocked.
inline constexpr std::size_t kLoginMaxKeysPerPeer = 32;
inline constexpr std::size_t kLoginMaxKeys = 4096;
// A longer key is counted under its first kLoginMaxKeyBytes bytes (callers
// bound what they pass; this only keeps the table's memory bounded).
inline constexpr std::size_t kLoginMaxKeyBytes = 256;

// The account back-off: failures of one account from any address within
// kLoginWindow of the previous one count on; beyond kAccountFreeFailures
// each failure delays the account's next attempt by kAccountFirstDelay,
// doubled per further failure, at most kAccountMaxDelay. A success resets
// it. At most kAccountMaxNames accounts are tracked; a new name beyond that
// evicts the one whose last failure is the oldest (an account under attack
// keeps failing, so it is never that one).
inline constexpr int kAccountFreeFailures = 10;
inline constexpr std::chrono::seconds kAccountFirstDelay{1};
inline constexpr std::chrono::seconds kAccountMaxDelay{30};
inline constexpr std::size_t kAccountMaxNames = 4096;

// The answer of CheckLoginLimit and CheckAccountDelay.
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
  // the key is blocked from `now` on. `peer` groups the key for the table's
  // bounds; the two-argument form makes the key its own peer.
  void RecordLoginFailure(std::string_view peer, std::string_view key, foundation::clock::SteadyTime now);
  void RecordLoginFailure(std::string_view key, foundation::clock::SteadyTime now) {
    RecordLoginFailure(key, key, now);
  }
  // Forgets `key`: its next failure is the first.
  void ResetLoginLimit(std::string_view key);

  // Whether attempts on `account` wait at `now`. Changes nothing.
  LoginLimitCheck CheckAccountDelay(std::string_view account, foundation::clock::SteadyTime now);
  // Counts a failure of `account` at `now`.
  void RecordAccountFailure(std::string_view account, foundation::clock::SteadyTime now);
  // Forgets `account`'s failures.
  void ResetAccountDelay(std::string_view account);

  // The number of keys in the table, entries whose window ended included
  // until they are swept.
  std::size_t KeyCount();
  // The number of accounts tracked.
  std::size_t AccountCount();

 private:
  // The state of one key.
  struct loginLimit {
    int Failures = 0;                       // failures counted in the current window
    foundation::clock::SteadyTime Window;   // start of the window: its first failure
    foundation::clock::SteadyTime Blocked;  // end of the current block; zero when not blocked in this window
    std::string Peer;                       // the group the key counts against
    std::uint64_t Order = 0;                // when its window began, in insertion order
  };
  // The keys of one peer, oldest window first.
  using PeerKeys = std::set<std::pair<std::uint64_t, std::string>>;
  using Limits = std::map<std::string, loginLimit, std::less<>>;

  // The state of one account.
  struct accountDelay {
    int Failures = 0;
    foundation::clock::SteadyTime Last;     // the latest failure
    foundation::clock::SteadyTime Blocked;  // end of the current delay
    std::uint64_t Order = 0;                // of the latest failure
  };

  static bool WindowEnded(const loginLimit& limit, foundation::clock::SteadyTime now) {
    return now - limit.Window > kLoginWindow;
  }
  static std::string_view Bounded(std::string_view key) { return key.substr(0, kLoginMaxKeyBytes); }
  // The entry of `key` for a new window at `now`, made room for within the
  // bounds. Holds loginMu.
  Limits::iterator InsertLocked(std::string_view peer, std::string_view key,
                                foundation::clock::SteadyTime now);
  // Removes an entry and its place in the peer indexes. Holds loginMu.
  void EraseLocked(Limits::iterator it);
  // The entry of `peer` to evict first: its oldest unblocked one, else its
  // oldest (then `blocked` is set); end() for no entry. Holds loginMu.
  Limits::iterator VictimOfLocked(const std::string& peer, foundation::clock::SteadyTime now, bool& blocked);
  // Evicts one entry of `peer`. Holds loginMu.
  void EvictFromLocked(const std::string& peer, foundation::clock::SteadyTime now);
  // Drops the entries whose window ended. Holds loginMu.
  void SweepLocked(foundation::clock::SteadyTime now);

  foundation::clock::Clock& clock_;
  std::mutex loginMu;
  Limits loginLimits;                                                // guarded by loginMu
  std::map<std::string, PeerKeys, std::less<>> peers_;               // guarded by loginMu
  std::set<std::pair<std::size_t, std::string>> peers_by_size_;      // guarded by loginMu
  std::map<std::string, accountDelay, std::less<>> accountDelays;    // guarded by loginMu
  std::set<std::pair<std::uint64_t, std::string>> accounts_by_age_;  // guarded by loginMu
  std::uint64_t order_ = 0;                                          // guarded by loginMu
};

}  // namespace lumora::access_control::store
